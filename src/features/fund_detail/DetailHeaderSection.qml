import QtQuick
import Varnelo

// Item 1 of the column: the header card (name and code, "编辑持仓", stars, tags and returns) over
// the personal holding card.
Column {
    id: header

    required property FundDetailPageModel model

    objectName: "detailHeaderSection"
    spacing: 10

    DetailHeaderViewModel {
        id: viewModel
        page: header.model
        badgeWidth: hero.width - 32
    }
    HeaderHeroSection {
        id: hero
        width: header.width
        model: header.model
        viewModel: viewModel
    }
    PersonalHoldingCard {
        width: header.width
        viewModel: viewModel
    }
}
