// The wizard's configuration file: its computed lines, the configuration
// folder's checks and what a refused write leaves behind.
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/paths.h"
#include "winsim/status.h"
#include "wizard_fixture.h"
#include "wizard_text.h"

using wizard_test::config_dir;
using wizard_test::crlf;
using wizard_test::read_file;
using wizard_test::root;
using wizard_test::Rig;
using wizard_test::write_file;

namespace {

std::string cfg_of(const std::string& name) { return read_file(config_dir() + "/" + name + ".cfg"); }

bool has_line(const std::string& text, const std::string& line) {
  return text.find(crlf(line)) != std::string::npos;
}

// Files of the config folder other than the peer's port file.
std::vector<std::string> config_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(config_dir()))
    if (e.path().filename() != "fsports") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

class WizardCfgTest : public QObject {
  Q_OBJECT

 private slots:
  void journalSizeFollowsBlockSize() {
    struct Case {
      const char* text;
      bool ok;
      uint64_t mib;
    };
    const Case cases[] = {{"4K", true, 4},     {"16K", true, 16},   {"64K", true, 64},
                          {"128K", true, 128}, {"512K", true, 128}, {"1K", true, 1},
                          {"16k", true, 16},   {"1T", true, 128},   {"abc", false, 0},
                          {"", false, 0},      {"0x4000", false, 0}, {"16P", false, 0}};
    for (const Case& c : cases) {
      uint64_t mib = 99;
      QCOMPARE(wizard_journal_mib(c.text, &mib), c.ok);
      if (c.ok) QCOMPARE(mib, c.mib);
    }
  }

  // A number field is what the configuration language reads as the number
  // typed: digits and one optional K, M, G or T, nothing else.
  void numberFieldReadings() {
    struct Good {
      const char* text;
      uint64_t value;
    };
    const Good good[] = {{"0", 0},
                         {"16", 16},
                         {"16K", 16384},
                         {"16k", 16384},
                         {"1M", 1ull << 20},
                         {"2g", 2ull << 30},
                         {"1T", 1ull << 40},
                         {"18446744073709551615", UINT64_MAX},
                         {"16777215T", 16777215ull << 40}};
    for (const Good& g : good) {
      uint64_t v = 1;
      const char* why = nullptr;
      QVERIFY2(wizard_number_field(g.text, &v, &why), g.text);
      QCOMPARE(v, g.value);
    }
    const char* const kDigits = "Type digits, optionally followed by K, M, G or T";
    struct Bad {
      const char* text;
      const char* why;
    };
    const Bad bad[] = {{"", "A number is required"},
                       {"16 Read Disabled", kDigits},
                       {"16\nRead Disabled", kDigits},
                       {"16\tRtios 100", kDigits},
                       {"16K Read", kDigits},
                       {" 16", kDigits},
                       {"16 ", kDigits},
                       {"+16", kDigits},
                       {"-16", kDigits},
                       {"0x10", kDigits},
                       {"16P", kDigits},
                       {"16KB", kDigits},
                       {"1.5K", kDigits},
                       {"12abc", kDigits},
                       {"abc", kDigits},
                       {"016", "A number may not start with 0 (it would be read as octal)"},
                       {"00", "A number may not start with 0 (it would be read as octal)"},
                       {"18446744073709551616", "Number is too large"},
                       {"99999999999999999999999", "Number is too large"},
                       {"16777216T", "Number is too large"}};
    for (const Bad& b : bad) {
      uint64_t v = 7;
      const char* why = nullptr;
      QVERIFY2(!wizard_number_field(b.text, &v, &why), b.text);
      QCOMPARE(QString::fromLatin1(why), QString::fromLatin1(b.why));
      QCOMPARE(v, uint64_t(7));
    }
    const char* why = nullptr;
    uint64_t v = 0;
    QVERIFY(!wizard_number_field(nullptr, &v, &why));
  }

  // What the number fields take reads back from the written file as the
  // number the field named: the configuration language and the wizard read
  // the same texts the same way, suffixes included.
  void numberFieldsReadBackAsTheLanguageReadsThem() {
    struct Case {
      const char* block;
      const char* stripe;
      const char* connections;
      bool stripe_in_bytes;
    };
    const Case cases[] = {{"4K", "64K", "2", true},
                          {"16k", "16", "32", false},
                          {"16384", "1", "65791", false},
                          {"512K", "1024", "1K", false}};
    Rig rig;
    QVERIFY(rig.start());
    for (const Case& c : cases) {
      QCOMPARE(rig.road().write_cfg("fs1", c.block, c.stripe, c.connections, {0}), 0);
      const std::string file = config_dir() + "/fs1.cfg";
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      QVERIFY(fd >= 0);
      config_context* ctx = nullptr;
      QCOMPARE(config_context_new(&ctx, CONFIG_MSG_WARNING), 0);
      QCOMPARE(parse_config_fd(ctx, CONFIG_MODE_NEW_FS, "fs1", nullptr, fd), 0);
      ::close(fd);
      uint64_t block = 0, stripe = 0, connections = 0;
      const char* why = nullptr;
      QVERIFY(wizard_number_field(c.block, &block, &why));
      QVERIFY(wizard_number_field(c.stripe, &stripe, &why));
      QVERIFY(wizard_number_field(c.connections, &connections, &why));
      QCOMPARE(static_cast<uint64_t>(ctx->FsBlockSize.value), block);
      QCOMPARE(static_cast<uint64_t>(ctx->MaxConnections.value), connections);
      QCOMPARE(ctx->stripe_groups.size(), size_t(1));
      const config_stripegroup& sg = ctx->stripe_groups.front();
      QCOMPARE(static_cast<uint64_t>(sg.StripeBreadth.value), stripe);
      QCOMPARE(sg.StripeBreadth.source->unit == CONFIG_UNIT_BYTES, c.stripe_in_bytes);
      QCOMPARE(int(sg.Read.value), 1);
      QCOMPARE(int(sg.Write.value), 1);
      config_context_free(ctx);
    }
  }

  void fieldReadings() {
    QCOMPARE(wizard_fs_name("Fs1"), std::string("fs1"));
    QCOMPARE(wizard_fs_name(""), std::string("default"));
    QCOMPARE(QString(admin_status_text(0)), QStringLiteral("Success"));
    QCOMPARE(QString(admin_status_text(11)), QStringLiteral("Blocked by HA timer mis-configuration"));
    for (int code : {9, 12, -1, -113}) QCOMPARE(QString(admin_status_text(code)), QStringLiteral("Unknown failure"));
  }

  // The disk type is the smallest selected device (the first of equals) and
  // the disks and nodes follow the ascending rows.
  void diskTypeDisksAndNodes() {
    Rig rig({30000000, 20000000, 10000000, 10000000});
    QVERIFY(rig.start());
    QCOMPARE(rig.list()->count(), 4);
    QCOMPARE(rig.road().write_cfg("fs1", "8K", "64", "40", {0, 2, 3}), 0);
    std::string text = cfg_of("fs1");
    QVERIFY(has_line(text, "[DiskType Disk_Generic]\nSectors 10000000\nSectorSize 512\n"));
    QVERIFY(has_line(text, "\n[Disk disk0]\nStatus UP\nType Disk_Generic\n\n[Disk disk2]\n"
                           "Status UP\nType Disk_Generic\n\n[Disk disk3]\n"));
    QVERIFY(has_line(text, "StripeBreadth 64\nNode disk0 0\nNode disk2 1\nNode disk3 2\n"));
    QVERIFY(has_line(text, "JournalSize\t\t8M\nMaxConnections\t\t40\n"));
    QVERIFY(has_line(text, "FsBlockSize\t\t8K\n"));
    QVERIFY(text.find("HaFsType") == std::string::npos);
    // Only CR LF line ends.
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') QVERIFY(i > 0 && text[i - 1] == '\r');
    QCOMPARE(rig.env.prompter.size(), size_t(0));
  }

  // The one disk type counts sectors of one size: devices of different
  // sector sizes are refused before anything is written, since the type
  // would give one of them another size than it has (here disk0, 2000000
  // sectors of 512 bytes, would be 1000000 sectors of 4096 bytes, four
  // times its bytes). A sector size the label leaves 0 is written, and
  // read, as 512.
  void mixedSectorSizesAreRefused() {
    Rig rig({20000000, 10000000, 30000000});
    QVERIFY(rig.start());
    QCOMPARE(rig.list()->count(), 3);
    dvhinfo* devices = rig.shell->devices();
    devices[0].sector_size = 512;
    devices[1].sector_size = 4096;
    devices[2].sector_size = 0;
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {0, 1}), int(W_EINVAL));
    QCOMPARE(rig.last_text(),
             QStringLiteral("The selected disk devices do not all have the same sector size:\n"
                            "'disk0' has 512-byte sectors, 'disk1' has 4096-byte sectors.\n\n"
                            "The disks of a file system's stripe group must have one sector "
                            "size."));
    QCOMPARE(config_files(), std::vector<std::string>{});
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {1, 2}), int(W_EINVAL));
    QVERIFY(rig.last_text().contains(QStringLiteral("'disk1' has 4096-byte sectors, 'disk2' has "
                                                    "512-byte sectors")));
    QCOMPARE(config_files(), std::vector<std::string>{});
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {0, 2}), 0);
    QVERIFY(has_line(cfg_of("fs1"), "[DiskType Disk_Generic]\nSectors 20000000\nSectorSize 512\n"));
    devices[0].sector_size = devices[1].sector_size = 4096;
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {0, 1}), 0);
    QVERIFY(has_line(cfg_of("fs1"),
                     "[DiskType Disk_Generic]\nSectors 10000000\nSectorSize 4096\n"));
  }

  // A connection field that does not name a number (empty, or with words
  // after the digits) is refused before anything is written; a number
  // validation refuses (0) is refused with the library's reason.
  void connectionFieldMustBeANumber() {
    Rig rig;
    QVERIFY(rig.start());
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "", {0}), 22);
    QCOMPARE(rig.last_text(), QStringLiteral("Invalid Maximum Connections ''\nA number is required"));
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "12abc", {0}), 22);
    QCOMPARE(rig.last_text(),
             QStringLiteral("Invalid Maximum Connections '12abc'\n"
                            "Type digits, optionally followed by K, M, G or T"));
    QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(rig.dialog));
    QCOMPARE(rig.env.prompter.calls.back().caption, rig.shell->caption());
    QCOMPARE(rig.env.prompter.calls.back().type, unsigned(MB_OK | MB_ICONERROR | MB_TOPMOST));
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "0", {0}), 22);
    QCOMPARE(rig.last_text(),
             QStringLiteral("The 'fs1' file system configuration is not valid:\n\n"
                            "Max Connections (0) must be between 2 and 65791\n\n"
                            "Nothing was changed in the configuration folder."));
    QCOMPARE(config_files(), std::vector<std::string>{});
    // A suffix names the number it stands for, written in digits.
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "1K", {0}), 0);
    QVERIFY(has_line(cfg_of("fs1"), "MaxConnections\t\t1024\n"));
  }

  // A block size that is not a number ends the write without touching the
  // file already there, and leaves no temporary file.
  void badBlockSizeKeepsTheOldFile() {
    Rig rig;
    QVERIFY(rig.start());
    write_file(config_dir() + "/fs1.cfg", wizard_test::loadable_cfg());
    QCOMPARE(rig.road().write_cfg("fs1", "abc", "16", "32", {0}), 22);
    QCOMPARE(rig.last_text(), QStringLiteral("Invalid File System Block Size 'abc'\n"
                                             "Type digits, optionally followed by K, M, G or T"));
    QCOMPARE(rig.env.prompter.calls.back().caption, rig.shell->caption());
    QCOMPARE(cfg_of("fs1"), wizard_test::loadable_cfg());
    QCOMPARE(config_files(), std::vector<std::string>{"fs1.cfg"});
  }

  // A prepared text that is never installed (the road ended between the
  // checks and the install) leaves nothing behind; an installed one is the
  // file.
  void preparedTextIsInstalledOrRemoved() {
    Rig rig;
    QVERIFY(rig.start());
    write_file(config_dir() + "/fs1.cfg", wizard_test::loadable_cfg());
    {
      SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
      QCOMPARE(road.prepare_cfg({"fs1", "16K", "16", "32"}, {0}), 0);
      QCOMPARE(config_files().size(), size_t(2));  // the old file and the prepared text
      QCOMPARE(cfg_of("fs1"), wizard_test::loadable_cfg());
    }
    QCOMPARE(config_files(), std::vector<std::string>{"fs1.cfg"});
    QCOMPARE(cfg_of("fs1"), wizard_test::loadable_cfg());
    SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
    QCOMPARE(road.prepare_cfg({"fs1", "16K", "16", "32"}, {0}), 0);
    std::string text;
    QCOMPARE(road.install_cfg(&text), 0);
    QCOMPARE(config_files(), std::vector<std::string>{"fs1.cfg"});
    QVERIFY(has_line(cfg_of("fs1"), "# File System 'fs1'\n"));
    QCOMPARE(road.install_cfg(&text), int(W_EINVAL));  // nothing prepared any more
    QCOMPARE(road.put_back(), std::string("The previous configuration file was put back."));
    QCOMPARE(cfg_of("fs1"), wizard_test::loadable_cfg());
  }

  // A writer killed between writing its temporary and renaming it leaves a
  // temporary that no one holds: the next writer of that configuration
  // file, whichever it is (the wizard, the configuration library's install,
  // the labeler's record writer), removes it, whichever writer left it. A
  // temporary its writer still holds stays until that writer installs or
  // drops it, and other files (another file's temporaries among them) are
  // never touched.
  void leftTemporariesGoWithTheNextWriterOfTheFile() {
    Rig rig;
    QVERIFY(rig.start());
    const std::vector<std::string> others = {".fs2.cfg.Ab3dE9", "fs1.cfg.bak", "fs1.cfg.tmp",
                                             "fs2.cfg.tmpAb3dE9"};
    struct Writer {
      const char* name;
      std::function<int()> write;
    };
    const Writer writers[] = {
        {"wizard",
         [&] {
           SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
           int rc = road.prepare_cfg({"fs1", "16K", "16", "32"}, {0});
           std::string text;
           return rc != 0 ? rc : road.install_cfg(&text);
         }},
        {"configuration library",
         [&] {
           config_context* ctx = nullptr;
           if (config_context_new(&ctx, CONFIG_MSG_ERROR) != 0) return -1;
           int rc = write_config(ctx, CONFIG_MODE_ADMIN, "fs1", wizard_test::loadable_cfg().c_str());
           config_context_free(ctx);
           return rc;
         }},
        {"record writer",
         [&] {
           CfgRecord* rec = nullptr;
           if (cfgrec_new(&rec) != 0) return -1;
           std::snprintf(rec->path, sizeof rec->path, "%s/fs1.cfg", config_dir().c_str());
           char msg[256];
           int rc = cfgrec_load(rec, msg, sizeof msg);
           if (rc == 0) rc = cfgrec_write(rec, rec->path);
           cfgrec_free(&rec);
           return rc;
         }},
    };
    for (const Writer& w : writers) {
      write_file(config_dir() + "/fs1.cfg", wizard_test::loadable_cfg());
      for (const char* left : {"fs1.cfg.tmpAb3dE9", ".fs1.cfg.Ab3dE9"})
        write_file(config_dir() + "/" + left, "left by a killed writer");
      for (const std::string& other : others) write_file(config_dir() + "/" + other, "other");
      // Another writer's temporary, held while it works.
      const std::string held = config_dir() + "/fs1.cfg.tmpHe1d00";
      int hold = ::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      QVERIFY(hold >= 0);
      QCOMPARE(::flock(hold, LOCK_EX), 0);

      QVERIFY2(w.write() == 0, w.name);
      std::vector<std::string> want = others;
      want.push_back("fs1.cfg");
      want.push_back("fs1.cfg.tmpHe1d00");
      std::sort(want.begin(), want.end());
      QVERIFY2(config_files() == want, w.name);
      ::close(hold);
      std::filesystem::remove(held);
    }
  }

  // The install takes the configuration folder's change lock, as every
  // other writer of a configuration file does: it waits while another
  // change is under way, and the file it reads for a later put-back is the
  // file it replaces, the one that change left.
  void installWaitsForTheFoldersChangeLock() {
    Rig rig;
    QVERIFY(rig.start());
    write_file(config_dir() + "/fs1.cfg", wizard_test::loadable_cfg());
    SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
    QCOMPARE(road.prepare_cfg({"fs1", "16K", "16", "32"}, {0}), 0);

    static config_change_lock* other = nullptr;
    static int waits = 0;
    waits = 0;
    auto* held = new config_change_lock;
    QCOMPARE(held->take(nullptr, {config_dir()}), 0);
    other = held;
    // The other change ends while the install waits: it wrote its text.
    config_set_lock_wait_hook_for_tests([](const char*) {
      ++waits;
      write_file(config_dir() + "/fs1.cfg", "written by the other change\n");
      delete other;
      other = nullptr;
    });
    std::string text;
    const int rc = road.install_cfg(&text);
    config_set_lock_wait_hook_for_tests(nullptr);
    delete other;
    other = nullptr;
    QCOMPARE(rc, 0);
    QCOMPARE(waits, 1);
    QVERIFY(has_line(cfg_of("fs1"), "# File System 'fs1'\n"));
    QCOMPARE(road.put_back(), std::string("The previous configuration file was put back."));
    QCOMPARE(cfg_of("fs1"), std::string("written by the other change\n"));
  }

  // Only a regular file is read for the put-back: a FIFO in the file's place
  // refuses the install at once instead of waiting for a writer for ever,
  // and is left as it is.
  void installRefusesWhatIsNotARegularFile() {
    Rig rig;
    QVERIFY(rig.start());
    SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
    QCOMPARE(road.prepare_cfg({"fs1", "16K", "16", "32"}, {0}), 0);
    QCOMPARE(::mkfifo((config_dir() + "/fs1.cfg").c_str(), 0644), 0);
    std::string text;
    QCOMPARE(road.install_cfg(&text), int(W_EINVAL));
    QCOMPARE(text, std::string("The 'fs1' file system configuration cannot be written - "
                               "not a regular file"));
    QCOMPARE(config_files(), std::vector<std::string>{"fs1.cfg"});
    struct stat st;
    QCOMPARE(::stat((config_dir() + "/fs1.cfg").c_str(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
    QCOMPARE(road.put_back(), std::string());
  }

  // HA files: all HA gives the new file the HA line; a mix, or a file that
  // is broken (HaShared), refuses it.
  void existingConfigurationsDecideHa() {
    Rig rig;
    QVERIFY(rig.start());
    write_file(config_dir() + "/ha1.cfg", wizard_test::loadable_cfg("HaFsType HaUnmanaged\n"));
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {0}), 0);
    QVERIFY(has_line(cfg_of("fs1"), "#\n\nHaFsType\t\tHaUnmanaged\nBufferCacheSize\t\t32M\n"));

    write_file(config_dir() + "/plain.cfg", wizard_test::loadable_cfg());
    QCOMPARE(rig.road().write_cfg("fs2", "16K", "16", "32", {0}), 22);
    QCOMPARE(rig.env.prompter.calls.back().caption, QStringLiteral("Halcyra Error"));
    QVERIFY(rig.last_text().startsWith(QStringLiteral("Some file systems are configured with the\n")));
    QVERIFY(!std::filesystem::exists(config_dir() + "/fs2.cfg"));

    std::filesystem::remove(config_dir() + "/plain.cfg");
    write_file(config_dir() + "/shared.cfg", wizard_test::loadable_cfg("HaFsType HaShared\n"));
    QCOMPARE(rig.road().write_cfg("fs2", "16K", "16", "32", {0}), 22);
    QCOMPARE(rig.env.prompter.calls.back().caption, QStringLiteral("Halcyra Error"));
    QVERIFY(rig.last_text().startsWith(QStringLiteral("There are one or more broken file system\n")));
    QVERIFY(!std::filesystem::exists(config_dir() + "/fs2.cfg"));
  }

  // A file that does not load shows the loader's box and counts as broken.
  void unloadableFileRefusesTheNewOne() {
    Rig rig;
    QVERIFY(rig.start());
    write_file(config_dir() + "/junk.cfg", "NoSuchKeyword 12\n");
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {0}), 22);
    bool reported = false;
    for (const auto& c : rig.sink.calls())
      reported |= c.text.find("Could not load configuration for 'junk'") != std::string::npos;
    QVERIFY(reported);
    QVERIFY(rig.last_text().startsWith(QStringLiteral("There are one or more broken file system\n")));
  }

  // A missing configuration folder is made for a text that is accepted; a
  // text that is refused, or a prepared text that is never installed,
  // leaves no folder behind.
  void missingFolderIsMade() {
    Rig rig;
    QVERIFY(rig.start());
    struct Restore {
      std::string saved = read_file(config_dir() + "/fsports");
      ~Restore() {
        std::filesystem::create_directories(config_dir());
        write_file(config_dir() + "/fsports", saved);
      }
    } restore;
    std::filesystem::remove_all(config_dir());
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "0", {1}), 22);
    QVERIFY2(rig.last_text().startsWith(
                 QStringLiteral("The 'fs1' file system configuration is not valid:\n\n")),
             qPrintable(rig.last_text()));
    QVERIFY(!std::filesystem::exists(config_dir()));
    {
      SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
      QCOMPARE(road.prepare_cfg({"fs1", "16K", "16", "32"}, {1}), 0);
      QVERIFY(std::filesystem::exists(config_dir()));
    }
    QVERIFY(!std::filesystem::exists(config_dir()));
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {1}), 0);
    QVERIFY(std::filesystem::exists(config_dir() + "/fs1.cfg"));
  }

  // A configuration folder that cannot be made is named in the system's
  // backslash form, whatever form the installation root has.
  void unmakeableFolderIsShownWithBackslashes() {
    Rig rig;
    QVERIFY(rig.start());
    // The folder comes back whatever the checks find.
    struct Restore {
      std::string saved = read_file(config_dir() + "/fsports");
      ~Restore() {
        std::filesystem::remove(config_dir());
        std::filesystem::create_directories(config_dir());
        write_file(config_dir() + "/fsports", saved);
      }
    } restore;
    std::filesystem::remove_all(config_dir());
    // A dangling link: the folder is neither there nor makeable.
    std::filesystem::create_symlink(root() + "/no-such-folder", config_dir());
    QCOMPARE(rig.road().write_cfg("fs1", "16K", "16", "32", {1}), int(W_EEXIST));
    QCOMPARE(rig.last_text(), QString::fromStdString("Cannot make the '" +
                                                     winsim::backslashed(root() + "\\config") +
                                                     "' directory - File exists"));
  }

  // archive_file moves a file to the first free numbered name.
  void archiveTakesTheFirstFreeNumber() {
    Rig rig;
    QVERIFY(rig.start());
    std::string path = config_dir() + "/fs1.cfg";
    write_file(path + ".000", "older");
    write_file(path, "current");
    QCOMPARE(archive_file(*rig.shell, path), path + ".001");
    QVERIFY(!std::filesystem::exists(path));
    QCOMPARE(read_file(path + ".001"), std::string("current"));
    QCOMPARE(archive_file(*rig.shell, path), std::string());
    QVERIFY(rig.last_text().startsWith(QStringLiteral("Cannot move file '")));
  }
};

LABEL_TEST_CLASS(WizardCfgTest);
#include "wizard_cfg_test.moc"
