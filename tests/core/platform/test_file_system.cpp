/*
 * Exercises renaming and path comparison on real files in temporary directories. Small Qt helpers
 * write and read the contents, so the checks see what is on disk and not just what the functions
 * return.
 */
#include "core/platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

using namespace varnelo;

namespace {

void writeFile(const std::string& path, const QByteArray& content) {
    QFile file(QString::fromStdString(path));
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    // A file that cannot be opened reads as empty, so comparisons need non-empty expected contents
    // to prove that it exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(FileSystem, RenameNeverReplacesAnExistingFile) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string from = joinPath(root, "copy.migrating");
    const std::string to = joinPath(root, "varnelo_cache.db");

    writeFile(from, "new copy");
    writeFile(to, "made by another instance");
    EXPECT_EQ(renameWithoutReplacing(from, to), RenameOutcome::targetExists);
    EXPECT_EQ(readFile(to), "made by another instance");
    // The refused rename must leave the source intact too, so the same call can succeed once the
    // target is gone.
    EXPECT_EQ(readFile(from), "new copy");

    ASSERT_TRUE(removeFile(to));
    EXPECT_EQ(renameWithoutReplacing(from, to), RenameOutcome::renamed);
    EXPECT_EQ(readFile(to), "new copy");
    EXPECT_FALSE(pathExists(from));
}

TEST(FileSystem, SamePathFollowsTheFileSystemNotTheText) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string data = joinPath(root, "data");
    createDirectories(data);
    const std::string link = joinPath(root, "link");
    ASSERT_TRUE(QFile::link(QString::fromStdString(data), QString::fromStdString(link)));
    writeFile(joinPath(data, "present.db"), "x");

    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    // missing.db is never created, so its path has to be resolved through its folder. The folder
    // "other" does not exist either, yet "other/../data" must still lead to data.
    const Case cases[] = {
        {"existing file through a link", joinPath(link, "present.db"), joinPath(data, "present.db"), true},
        {"missing file through a link", joinPath(link, "missing.db"), joinPath(data, "missing.db"), true},
        {"dot-dot segments", joinPath(root, "other/../data/missing.db"), joinPath(data, "missing.db"), true},
        {"other name", joinPath(data, "a.db"), joinPath(data, "b.db"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(samePath(c.a, c.b), c.same);
    }
}
