// Output files over every kind of destination: nothing of the user's changes until a commit, a
// link keeps pointing where it did, a device or FIFO is written in place and never removed, and
// an interrupted or killed writer leaves no temporary behind.

#include "render/frame.h"
#include "render/image_files.h"
#include "render/output_file.h"
#include "render/render_error.h"
#include "synthetic_gauge.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace panelhost::render {
namespace {

namespace fs = std::filesystem;
using Staging = OutputFile::Staging;

class OutputFiles : public ::testing::Test {
protected:
    // A folder of each test's own: ctest runs the tests side by side.
    void SetUp() override {
        folder = fixtures::processFolder() /
                 (std::string("panelhost-output-file-test-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path file(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::ofstream(folder / name, std::ios::binary) << text;
        fs::permissions(folder / name, static_cast<fs::perms>(mode));
        return folder / name;
    }
    fs::path device(const std::string& name, unsigned minor) {
        EXPECT_EQ(::mknod((folder / name).c_str(), S_IFCHR | 0666, ::makedev(1, minor)), 0);
        return folder / name;
    }

    // Everything in the folder and below, as "name: kind and content", so that one comparison
    // shows any file added, removed, changed or turned into another kind.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto name = entry.path().lexically_relative(folder).string();
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            std::ostringstream what;
            if (S_ISLNK(status.st_mode)) {
                what << "link to " << fs::read_symlink(entry.path()).string();
            } else if (S_ISREG(status.st_mode)) {
                std::ifstream in(entry.path(), std::ios::binary);
                what << "file " << std::oct << (status.st_mode & 07777) << " \"" << in.rdbuf()
                     << "\"";
            } else if (S_ISDIR(status.st_mode)) {
                what << "folder";
            } else {
                what << "node " << std::oct << (status.st_mode & S_IFMT);
            }
            found[name] = what.str();
        }
        return found;
    }

    fs::path folder;
};

mode_t umaskNow() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string fileEntry(mode_t mode, const std::string& text) {
    std::ostringstream what;
    what << "file " << std::oct << mode << " \"" << text << "\"";
    return what.str();
}

// Each destination is written twice, both ways of staging: abandoned, which must leave the folder
// exactly as it was, then committed, which must change the one file the destination finally
// names and nothing else.
TEST_F(OutputFiles, OnlyACommitChangesTheFileTheDestinationNames) {
    const mode_t newMode = 0666 & ~umaskNow();
    const struct Case {
        const char* name;
        std::function<fs::path()> make; // sets up the folder, returns the destination
        std::string changed;            // the entry that holds the new bytes afterwards
        mode_t mode;                    // and its mode
    } cases[] = {
        {"new file", [&] { return folder / "out.png"; }, "out.png", newMode},
        {"existing file keeps its mode",
         [&] { return file("out.png", "the user's picture", 0640); }, "out.png", 0640},
        {"link to a file",
         [&] {
             file("target.png", "the user's picture", 0600);
             fs::create_symlink("target.png", folder / "link.png");
             return folder / "link.png";
         },
         "target.png", 0600},
        {"link to a link to a file in another folder",
         [&] {
             fs::create_directory(folder / "pictures");
             file("pictures/target.png", "the user's picture");
             fs::create_symlink("pictures/target.png", folder / "first.png");
             fs::create_symlink("first.png", folder / "second.png");
             return folder / "second.png";
         },
         "pictures/target.png", 0644},
        {"dangling link",
         [&] {
             fs::create_symlink("missing.png", folder / "link.png");
             return folder / "link.png";
         },
         "missing.png", newMode},
    };
    for (const Case& c : cases) {
        for (const Staging staging : {Staging::Automatic, Staging::Named}) {
            SCOPED_TRACE(std::string(c.name) +
                         (staging == Staging::Named ? ", named temporary" : ", automatic"));
            fs::remove_all(folder);
            fs::create_directories(folder);
            const fs::path destination = c.make();
            const auto before = contents();
            {
                OutputFile abandoned(destination, staging);
                std::fputs("half a picture", abandoned.stream());
                std::fflush(abandoned.stream());
            }
            EXPECT_EQ(contents(), before);

            {
                OutputFile output(destination, staging);
                std::fputs("the new picture", output.stream());
                output.commit();
            }
            auto expected = before;
            expected[c.changed] = fileEntry(c.mode, "the new picture");
            EXPECT_EQ(contents(), expected);
        }
    }
}

// Devices and FIFOs are written where they are, neither replaced nor removed: a device that
// takes every byte, a FIFO drained by a reader, and one that fails every write, through both
// image writers.
TEST_F(OutputFiles, DevicesAndFifosAreWrittenInPlaceAndNeverRemoved) {
    const Dib dial = synthetic::makeDial();
    const RgbaImage picture = renderScene(Scene{StaticImage{&dial, {0, 0}, {0, 0}, true}, {}});
    const fs::path null = device("null", 3);
    writePng(picture, null);
    EXPECT_TRUE(fs::is_character_file(null));

    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    writePng(picture, fifo);
    reader.join();
    EXPECT_EQ(received.substr(0, 4), "\x89PNG");
    EXPECT_TRUE(fs::is_fifo(fifo));

    const fs::path full = device("full", 7);
    const std::function<void()> failures[] = {
        [&] { writePng(picture, full); },
        [&] {
            AnimatedGif gif(full, picture.width, picture.height, 30);
            gif.addFrame(picture);
            gif.finish();
        },
    };
    for (const auto& write : failures) {
        try {
            write();
            ADD_FAILURE() << "no error";
        } catch (const RenderError& e) {
            EXPECT_NE(std::string(e.what()).find(full.string() + ": "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_character_file(full));
    }
}

TEST_F(OutputFiles, DestinationsThatCannotBeWrittenAreNamed) {
    fs::create_directory(folder / "pictures");
    const struct {
        fs::path destination;
        std::string message;
    } cases[] = {
        {folder / "pictures", (folder / "pictures").string() + ": cannot open for writing: Is a "
                                                               "directory"},
        {folder / "missing" / "out.png",
         (folder / "missing" / "out.png").string() +
             ": cannot open for writing: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            OutputFile output(c.destination);
            ADD_FAILURE() << c.destination << ": no error";
        } catch (const RenderError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A writer ended by a signal before its commit leaves the folder as it was: the unnamed
// temporary vanishes with the process, the named one is removed by the signal handler.
TEST_F(OutputFiles, AWriterEndedBySignalLeavesNoTemporary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path existing = file("out.png", "the user's picture");
    const auto before = contents();
    const struct {
        Staging staging;
        int signal;
    } cases[] = {
        {Staging::Automatic, SIGKILL}, {Staging::Automatic, SIGINT}, {Staging::Named, SIGINT},
        {Staging::Named, SIGTERM},     {Staging::Named, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::strsignal(c.signal));
        EXPECT_EXIT(
            {
                OutputFile output(existing, c.staging);
                std::fputs("half a picture", output.stream());
                std::fflush(output.stream());
                // Only a named temporary shows in the folder; anything else is a fault.
                const auto entries = std::distance(fs::directory_iterator(folder), {});
                if (entries != (c.staging == Staging::Named ? 2 : 1)) {
                    std::_Exit(3);
                }
                std::raise(c.signal);
            },
            ::testing::KilledBySignal(c.signal), "");
        EXPECT_EQ(contents(), before);
    }
}

} // namespace
} // namespace panelhost::render
