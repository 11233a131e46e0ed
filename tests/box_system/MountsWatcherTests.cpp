// The mounts watcher on mount tables in temporary files: parsing, what counts as new, and the
// thread's life where the table never signals a change.

#include "system/MountsWatcher.h"

#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Mount = MountsWatcher::MountDescription;
using spdlog::level::err;
using spdlog::level::trace;

// Turns the path into text so that comparisons see its exact spelling; comparing
// std::filesystem::path values would treat /media//usb and /media/usb as equal.
std::vector<std::pair<std::string, std::string>> texts(const std::vector<Mount>& mounts) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const Mount& mount : mounts) result.emplace_back(mount.device, mount.path.string());
    return result;
}

class MountsWatcherTable : public ::testing::Test {
protected:
    // The members, the watcher included, are built before this body makes the folder, so
    // constructing a watcher must not need its table.
    MountsWatcherTable() { std::filesystem::create_directory(_folder); }
    ~MountsWatcherTable() override { std::filesystem::remove_all(_folder); }

    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the next read.
    void writeTable(const std::string& text) { std::ofstream(_table, std::ios::trunc) << text; }

    // The process id keeps test processes running side by side out of each other's folder.
    const std::filesystem::path _folder =
        std::filesystem::temp_directory_path() / ("kx-mounts-" + std::to_string(::getpid()));
    const std::filesystem::path _table = _folder / "mtab";
    const std::shared_ptr<KxTest::LogRecorder> _log = std::make_shared<KxTest::LogRecorder>();
    // Declared last because it is built from the log and the table path above.
    MountsWatcher _watcher{KxTest::recordingLogger(_log), _table};
};

TEST_F(MountsWatcherTable, MalformedLinesAreLoggedAndSkipped) {
    // One line for each way to fail, an empty line, and two good ones. Three words are enough, as
    // a mount needs just the two fields that end in a space.
    writeTable(
        "nospace\n"
        "lastspace \n"
        "one space\n"
        "\n"
        "three words here\n"
        "/dev/sda1 /media/my\\040stick vfat rw,relatime 0 0\n");
    // The path keeps its \040, the table's escape for a space, as it was read.
    EXPECT_EQ(texts(_watcher.getNewMountsList()),
              (decltype(texts({})){{"three", "words"}, {"/dev/sda1", "/media/my\\040stick"}}));
    // Once, for "nospace": the empty line has no space either but does not add to this count.
    EXPECT_EQ(_log->count(err, "MountsWatcher::getNewMountsList(): first space not found"), 1u);
    EXPECT_EQ(_log->count(err, "MountsWatcher::getNewMountsList(): first space in line is a last character in it"), 1u);
    EXPECT_EQ(_log->count(err, "MountsWatcher::getNewMountsList(): second space not found"), 1u);
}

TEST_F(MountsWatcherTable, OnlyMountsMissingFromThePreviousReadAreNew) {
    writeTable("proc /proc proc rw 0 0\n/dev/sda1 /media/usb vfat rw 0 0\n");
    // Nothing was read before, so both lines are new.
    EXPECT_EQ(_watcher.getNewMountsList().size(), 2u);
    EXPECT_TRUE(_watcher.getNewMountsList().empty());

    // The same path spelled differently is the same mount; another device at it is not.
    writeTable(
        "proc /proc proc rw 0 0\n/dev/sda1 /media//usb vfat rw 0 0\n/dev/sdb1 /media/usb vfat rw 0 0\n"
        "/dev/sdc1 /media/c vfat rw 0 0\n");
    // Device and path are compared together: sda1 is known despite the doubled slash, while sdb1
    // is new although its path was seen before.
    EXPECT_EQ(texts(_watcher.getNewMountsList()),
              (decltype(texts({})){{"/dev/sdb1", "/media/usb"}, {"/dev/sdc1", "/media/c"}}));

    // A mount that went away is forgotten, so it is new when it comes back.
    writeTable("proc /proc proc rw 0 0\n");
    // This read replaces the remembered list with proc alone, which is why sdc1 counts as new in
    // the next one.
    EXPECT_TRUE(_watcher.getNewMountsList().empty());
    writeTable("proc /proc proc rw 0 0\n/dev/sdc1 /media/c vfat rw 0 0\n");
    EXPECT_EQ(texts(_watcher.getNewMountsList()), (decltype(texts({})){{"/dev/sdc1", "/media/c"}}));
}

TEST_F(MountsWatcherTable, AnUnreadableTableReadsAsEmpty) {
    const std::string table = "proc /proc proc rw 0 0\n/dev/sda1 /media/usb vfat rw 0 0\n";
    writeTable(table);
    EXPECT_EQ(_watcher.getNewMountsList().size(), 2u);

    std::filesystem::remove(_table);
    // The failed read is remembered as an empty table, so the same two mounts are new again once
    // the file is back.
    EXPECT_TRUE(_watcher.getNewMountsList().empty());
    writeTable(table);
    EXPECT_EQ(_watcher.getNewMountsList().size(), 2u);

    std::filesystem::remove(_table);
    std::filesystem::create_directory(_table);  // opens, but cannot be read
    EXPECT_TRUE(_watcher.getNewMountsList().empty());
    std::filesystem::remove(_table);
    writeTable(table);
    EXPECT_EQ(_watcher.getNewMountsList().size(), 2u);
}

TEST_F(MountsWatcherTable, RunsOnceAtATimeAndStopsOnRequest) {
    writeTable("proc /proc proc rw 0 0\n");
    // Stopping a watcher that was never run is allowed and leaves just its trace line.
    _watcher.stop();
    EXPECT_EQ(_log->lines(), (std::vector<KxTest::LogLine>{{trace, "MountsWatcher::MountsWatcher()"},
                                                           {trace, "MountsWatcher::stop()"}}));

    _watcher.run([](const std::vector<Mount>&) {});
    // The refusal must leave the first run in place, so that the stop below has a thread to end.
    EXPECT_THAT([&] { _watcher.run(nullptr); },
                ThrowsMessage<std::runtime_error>(StrEq("MountsWatcher::run(): already running")));
    _watcher.stop();
    // Runs again after a stop; destruction stops it.
    _watcher.run(nullptr);
}

TEST_F(MountsWatcherTable, AMissingTableEndsTheThreadOnly) {
    // A second watcher, on a path that is never created; the fixture's own stays idle.
    MountsWatcher watcher(KxTest::recordingLogger(_log), _folder / "missing");
    watcher.run([](const std::vector<Mount>&) { ADD_FAILURE() << "called"; });
    const std::string found = "MountsWatcher::runMountsWatcherThread(): failed to find mtab";
    // The message comes from the watcher's thread, so the test has to wait for it.
    EXPECT_TRUE(KxTest::eventually([&] { return _log->count(err, found) == 1; }));
    EXPECT_EQ(_log->count(err, found + " at path " + (_folder / "missing").string()), 1u);
    EXPECT_THROW(watcher.run(nullptr), std::runtime_error);  // still counts as running
    watcher.stop();
    watcher.run(nullptr);
    // A second message shows that the stop cleared the running state and that a new thread really
    // started.
    EXPECT_TRUE(KxTest::eventually([&] { return _log->count(err, found) == 2; }));
}

}  // namespace
