// Serves the loopback fake of the hosted backend on a fixed port, so a local build of the app can
// sign in against it: supabase_fake <port> [--user EMAIL]... [--login USERNAME:PASSWORD]
// One-time codes are printed as they are sent.
#include "fakes/supabase_fake.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Turns the command line into a running fake: it reads the port and accounts, fills the fake,
// starts listening, prints the settings a local build needs and then stays in the Qt event loop.
// The port is checked as a whole number before the cast to quint16, where 70000 would otherwise
// wrap to 4464. Accounts and the code listener are in place before listening begins, and the base
// URL is read only afterwards, since port 0 gets its number then. A login is split at its first
// colon, so "ann:a:b" gives the password "a:b", and it is ignored without a user account. Output
// is flushed at once because a piped stdout is buffered. A bad port exits with 2, a failed listen
// with 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loopback fake of the hosted backend"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("Port on 127.0.0.1 (0 picks a free one)"));
    const QCommandLineOption userOption(QStringLiteral("user"),
                                        QStringLiteral("An account that can sign in by code"),
                                        QStringLiteral("email"));
    const QCommandLineOption loginOption(QStringLiteral("login"),
                                         QStringLiteral("Username and password of the last --user account"),
                                         QStringLiteral("username:password"));
    parser.addOption(userOption);
    parser.addOption(loginOption);
    parser.process(app);

    bool portOk = false;
    const uint port = parser.positionalArguments().value(0).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "usage: supabase_fake <port> [--user EMAIL] [--login USERNAME:PASSWORD]\n");
        return 2;
    }
    varnelo::testing::SupabaseFake fake;
    const QStringList users = parser.values(userOption);
    for (const QString& email : users) {
        fake.addUser(email.toStdString());
    }
    const QString login = parser.value(loginOption);
    if (!login.isEmpty() && !users.isEmpty()) {
        fake.setCredentials(users.last().toStdString(), login.section(QLatin1Char(':'), 0, 0).toStdString(),
                            login.section(QLatin1Char(':'), 1).toStdString());
    }
    fake.setCodeListener([](const std::string& email, const std::string& code) {
        std::printf("code for %s: %s\n", email.c_str(), code.c_str());
        std::fflush(stdout);
    });
    if (!fake.listen(static_cast<quint16>(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    const QByteArray base = fake.baseUrl().toUtf8();
    std::printf("-DVARNELO_SUPABASE_URL=%s\n-DVARNELO_SUPABASE_ANON_KEY=%s\n-DVARNELO_WEB_API_BASE_URL=%s\n",
                base.constData(), varnelo::testing::SupabaseFake::kAnonKey, base.constData());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
