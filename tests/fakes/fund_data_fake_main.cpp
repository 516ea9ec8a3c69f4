// Serves the loopback fake of the fund-data hosts on a fixed port, for local runs of the app and
// for the benchmarks: fund_data_fake <port> [fixture folder] [--real-fixtures DIR] [--latency-ms N]
#include "fakes/fund_data_fake.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Turns the command line into a running fake: it parses the options, builds the server, starts
// listening, prints one define per host setting and then stays in the Qt event loop. The order
// matters, because the latency is set before the port opens and the base URL is read only after
// listening, when port 0 has become a real port number. Exit code 2 means an unusable port
// argument, and 1 means that listening failed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Loopback fake of the fund-data hosts and the product web API"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("Port on 127.0.0.1 (0 picks a free one)"));
    parser.addPositionalArgument(QStringLiteral("fixtures"), QStringLiteral("Fixture folder"),
                                 QStringLiteral("[fixtures]"));
    const QCommandLineOption realOption(
        QStringLiteral("real-fixtures"), QStringLiteral("Folder of the captured real replies"),
        QStringLiteral("dir"), varnelo::testing::FundDataFake::defaultRealFixturesDir());
    const QCommandLineOption latencyOption(QStringLiteral("latency-ms"),
                                           QStringLiteral("Delay added to every reply"), QStringLiteral("ms"),
                                           QStringLiteral("0"));
    parser.addOption(realOption);
    parser.addOption(latencyOption);
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    bool portOk = false;
    // Without arguments, value(0) is an empty string, which fails to convert, so portOk covers a
    // missing port as well as a non-numeric one. 65536 does convert, so the range test is what
    // keeps the later cast to quint16 from wrapping it to 0.
    const uint port = arguments.value(0).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "usage: fund_data_fake <port> [fixture folder]\n");
        return 2;
    }
    const QString fixtures =
        arguments.size() > 1 ? arguments[1] : varnelo::testing::FundDataFake::defaultFixturesDir();
    varnelo::testing::FundDataFake fake(varnelo::Clock::system(), fixtures, parser.value(realOption));
    // Text that is not a whole number converts to 0, which means no added delay.
    fake.setDefaultLatency(std::chrono::milliseconds(parser.value(latencyOption).toLongLong()));
    if (!fake.listen(static_cast<quint16>(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // The build settings that point a local build at this fake.
    const QByteArray base = fake.baseUrl().toUtf8();
    for (const char* setting :
         {"VARNELO_WEB_API_BASE_URL", "VARNELO_EASTMONEY_FUND_BASE_URL", "VARNELO_EASTMONEY_F10_API_BASE_URL",
          "VARNELO_EASTMONEY_ARCHIVE_BASE_URL", "VARNELO_EASTMONEY_SEARCH_BASE_URL",
          "VARNELO_TIANTIAN_BASE_URL", "VARNELO_SINA_BASE_URL", "VARNELO_TONGHUASHUN_API_BASE_URL",
          "VARNELO_TONGHUASHUN_SITE_BASE_URL"}) {
        std::printf("-D%s=%s\n", setting, base.constData());
    }
    // The event loop keeps the process running, so without this flush a script reading the defines
    // through a pipe could wait on buffered output.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
