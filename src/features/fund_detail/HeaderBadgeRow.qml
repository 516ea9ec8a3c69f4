import QtQuick
import Varnelo

// The header's badge row: five stars, then (after a gap) the visible tags and the return chips,
// wrapping in the space left. Which tags and chips show is the view model's, from this row's width.
Item {
    id: row

    required property DetailHeaderViewModel viewModel

    implicitHeight: Math.max(22, chips.implicitHeight)

    Row {
        id: stars
        objectName: "detailRatingStars"
        y: 4
        spacing: 2
        Repeater {
            model: 5
            RatingStarItem {
                objectName: "detailRatingStar" + index
                width: 14
                height: 14
                fill: row.viewModel.starFills[index] ?? 0
            }
        }
    }
    Flow {
        id: chips
        objectName: "detailBadgeChips"
        x: stars.width + (row.viewModel.badgeGap ? 10 : 0)
        width: Math.max(0, row.width - x)
        spacing: 6
        visible: row.viewModel.visibleTags.length > 0 || row.viewModel.yearChip.length > 0

        Repeater {
            model: row.viewModel.visibleTags.length
            OverviewTagChip {
                objectName: "detailOverviewTag" + index
                label: row.viewModel.visibleTags[index]?.label ?? ""
                tone: row.viewModel.visibleTags[index]?.tone ?? "brand"
            }
        }
        ReturnChip {
            objectName: "detailYearChip"
            visible: row.viewModel.yearChip.length > 0
            text: row.viewModel.yearChip
        }
        ReturnChip {
            objectName: "detailTodayChip"
            visible: row.viewModel.todayChip.length > 0
            text: row.viewModel.todayChip
        }
    }
}
