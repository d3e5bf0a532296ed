// The whole program, run as a process in a scratch folder: parameters,
// dialogue, file errors, data safety.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <string>

#include "driver/parameters.h"
#include "program_files.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::kBanner;
using velmora_test::read_file;
using velmora_test::without_warnings;
using velmora_test::write_file;
using velmora_test::Result;

// Runs the built program as a child process in a scratch folder and checks its exit status, screen
// text, error text and written files. The classic interface is driven by a parameter file or by
// answers fed to its dialogue, and the option interface by command-line options. Each test first
// writes its input files, then calls run, then reads back what the run left behind, so later runs
// in one test see the files of earlier ones. pedigree() and pedigree_of_2500() build the inputs
// that most tests share, and only_note pulls out the single warning a data check is expected to
// give.
class Program : public velmora_test::ProgramRun {
 protected:
  // Ten records of five fields: founders F1 to F6 in period Y1 (F1 to F3 in population PA, F4 to
  // F6 in PB), and four offspring in Y2, two per population. The offspring share a sire within
  // each population, so the runs have half sibs to work with.
  static std::string pedigree() {
    std::string text;
    for (int k = 1; k <= 6; ++k) text += "F" + std::to_string(k) + " 0 0 " + (k <= 3 ? "PA" : "PB") + " Y1\n";
    text += "A1 F1 F2 PA Y2\nA2 F1 F3 PA Y2\nB1 F4 F5 PB Y2\nB2 F4 F6 PB Y2\n";
    return text;
  }
  // Builds a classic parameter file, one answer per line, in the dialogue's order: pedigree name,
  // the five field numbers (animal, sire, dam, population, period), output name, log name. The
  // default numbers take the fields in the order pedigree() writes them.
  static std::string params(const std::string& ped, const std::string& out, const std::string& log,
                            const std::string& numbers = "1\n2\n3\n4\n5\n") {
    return ped + "\n" + numbers + out + "\n" + log + "\n";
  }
};

TEST_F(Program, FinishedRunFromParameterFile) {
  write("ped.txt", pedigree());
  write("params.txt", params("ped.txt", "out.txt", "log.txt"));
  // One argument that names a file makes a classic run read its answers from that file.
  Result r = run("params.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, std::string(kBanner).size()), kBanner);
  // "Finished.\n" is 10 characters, so this checks that it is the last line on the screen.
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "Finished.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(read("out.txt").find(" Pair of populations :PB & PA"), std::string::npos);
  // The first log line is 49 characters: 2 spaces, the 33-character label, 12 spaces, "5" and the
  // newline.
  EXPECT_EQ(read("log.txt").substr(0, 49), "  Number of fields in pedigree file            5\n");
}

TEST_F(Program, DialogueAsksEightQuestions) {
  write("ped.txt", pedigree());
  // An empty argument list starts the dialogue, and the second argument carries its answers.
  Result r = run("", params("ped.txt", "out.txt", "log.txt"));
  EXPECT_EQ(r.status, 0);
  // Only the first 200 characters after the banner are compared. The questions are asked in the
  // order params() writes the answers.
  EXPECT_EQ(r.out.substr(std::string(kBanner).size(), 200),
            std::string("  Enter the name of the pedigree file \n"
                        "  Enter field number of Animal \n"
                        "  Enter field number of Sire \n"
                        "  Enter field number of Dam \n"
                        "  Enter field number of population \n"
                        "  Enter field number of period of comparing populations \n"
                        "  Enter the name of the output file \n"
                        "  Enter the name of the log file \n")
                .substr(0, 200));
  EXPECT_TRUE(exists("out.txt"));
}

TEST_F(Program, DialogueInputEndsEarly) {
  // The answers stop after two field numbers, so the dialogue runs out of input and the run stops
  // with status 2.
  Result r = run("", "ped.txt\n1\n2\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("standard input"), std::string::npos);
}

TEST_F(Program, BlankNamesStopWithTheirError) {
  write("ped.txt", pedigree());
  // A log name of blanks counts as no name. The classic interface reports it on screen and still
  // exits with status 0.
  write("p1.txt", params("ped.txt", "out.txt", "   "));
  Result r = run("p1.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + "  ERROR: No log file selected \nProgram has terminated\n");

  write("p2.txt", params("", "out.txt", "log.txt"));
  r = run("p2.txt");
  EXPECT_EQ(r.out, std::string(kBanner) + "  ERROR: No pedigree file selected \nProgram has terminated\n");
  // When the log name is given, the error about the pedigree name is also written to the log.
  EXPECT_EQ(read("log.txt"), "  ERROR: No pedigree file selected \n");

  write("p3.txt", params("ped.txt", "", "log.txt"));
  r = run("p3.txt");
  // The field count is logged before the output name is checked, and no output file is created.
  EXPECT_EQ(read("log.txt"), "  Number of fields in pedigree file            5\n  ERROR: No output file selected \n");
  EXPECT_FALSE(exists("out.txt"));
}

TEST_F(Program, NeverOverwritesAnInput) {
  write("ped.txt", pedigree());
  const std::string before = read("ped.txt");
  // Four ways for a result to land on an input: output is the pedigree, log is the pedigree, log
  // is the parameter file itself, and output and log are one file.
  for (const char* p : {"ped.txt\n1\n2\n3\n4\n5\nped.txt\nlog.txt\n", "ped.txt\n1\n2\n3\n4\n5\nout.txt\nped.txt\n",
                        "ped.txt\n1\n2\n3\n4\n5\nout.txt\nparams.txt\n", "ped.txt\n1\n2\n3\n4\n5\nsame.txt\nsame.txt\n"}) {
    write("params.txt", p);
    Result r = run("params.txt");
    EXPECT_EQ(r.status, 2) << p;
    // Each refusal is one error line. Nothing is written: the pedigree keeps its bytes and neither
    // the log nor same.txt is created.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(read("ped.txt"), before);
    EXPECT_FALSE(exists("log.txt"));
    EXPECT_FALSE(exists("same.txt"));
  }
  // The same file through a link.
  fs::create_symlink("ped.txt", path("link.txt"));
  // The output name differs from the pedigree's but resolves to the same file, so the name alone
  // cannot decide.
  write("params.txt", params("ped.txt", "link.txt", "log.txt"));
  EXPECT_EQ(run("params.txt").status, 2);
  EXPECT_EQ(read("ped.txt"), before);
}

TEST_F(Program, FailedWritesAreNotSuccess) {
  write("ped.txt", pedigree());
  // Every write to /dev/full fails for lack of space, so the run must fail and must not print
  // Finished.
  write("params.txt", params("ped.txt", "/dev/full", "log.txt"));
  Result r = run("params.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("Finished."), std::string::npos);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos);

  // The log's folder does not exist, so the log cannot be opened, and the error names the path.
  write("params.txt", params("ped.txt", "out.txt", "nofolder/log.txt"));
  r = run("params.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("nofolder/log.txt"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The option interface

// Every file of a folder, by name (the run's own scratch files left out).
std::map<std::string, std::string> files_of(const fs::path& folder) {
  // Every regular file in the folder, keyed by its name and holding its whole content. Subfolders
  // are skipped, and the map's order by name makes comparisons independent of directory order.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// Single quotes keep names with blanks as one argument.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Acceptance cases whose data the checks rightly note: names over 50
// characters, codes that are sire of some animals and dam of others, period
// codes 9 and 10.
const std::set<std::string> kCasesWithNotes = {
    "008-file-names-over-50-chars", "030-store-walk-extension-r12", "048-record-quoted-values",
    "060-codes-of-25-and-more-chars", "074-period-codes-9-and-10", "078-250000-records-progress",
    "086-unknown-parent-codes", "096-exactly-100-generations", "100-inbreeding-full-sibs-selfing-one-parent"};

// Cases whose files the option interface reads by its own rules: blanks and
// commas as separators in one file, a slash
// that ends a record, null values that keep the previous record's, records
// over two lines, codes longer than 25 characters, a code with a hyphen
// that an animal with a record has.
const std::set<std::string> kCasesReadByLineRules = {
    "040-fieldcount-mixed-separators", "044-fieldcount-second-field-26-chars", "046-fieldcount-last-field-26-chars",
    "050-record-slash-keeps-previous-parents", "066-parent-pass-null-dam-in-repeated-record", "052-null-values-parent-fields", "060-codes-of-25-and-more-chars",
    "062-wrong-field-count-lines", "064-blank-parents-are-unknown", "076-echo-shows-previous-fields",
    "086-unknown-parent-codes"};

// An option run writes what a classic run with the same values writes:
// every acceptance case that finishes, run both ways (the option run on
// one thread), gives the same screen and the same files. The data checks
// are silent on the cases without such defects.
TEST_F(Program, OptionRunsEqualClassicRunsOnTheAcceptanceCases) {
  // The acceptance cases live outside this project's source tree, and the test is skipped when
  // they are absent.
  const fs::path cases = fs::path(VELMORA_SOURCE_DIR) / ".." / "shared" / "acceptance" / "cases";
  if (!fs::exists(cases)) GTEST_SKIP() << "no acceptance cases beside the project";
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(cases)) {
    const fs::path c = entry.path();
    // Only cases with a parameter file are classic runs. A case with args.txt is run by options
    // already, so it has no classic run to compare with.
    if (!fs::exists(c / "params.txt") || fs::exists(c / "args.txt")) continue;
    const fs::path classic = path("classic"), option = path("option");
    // Each case is copied twice, so the two runs cannot see each other's results. The expected
    // folder is removed so the file comparison covers only what the runs write.
    for (const fs::path& copy : {classic, option}) {
      fs::remove_all(copy);
      fs::copy(c, copy, fs::copy_options::recursive);
      fs::remove_all(copy / "expected");
      if (fs::exists(copy / "gen.sh")) {
        // Some cases build their input with a script. A failing script stops this test.
        ASSERT_EQ(std::system(("sh '" + (copy / "gen.sh").string() + "'").c_str()), 0);
      }
    }
    if (kCasesReadByLineRules.contains(c.filename().string())) continue;
    const Result by_file = run("params.txt", "", classic);
    // Only finished classic runs are compared. The size check comes first because substr past the
    // start would throw on shorter output.
    if (by_file.out.size() < 10 || by_file.out.substr(by_file.out.size() - 10) != "Finished.\n") continue;
    // The same parameter file gives the option run its names and the five field numbers, joined as
    // "animal,sire,dam,population,period".
    const vm::Parameters p = vm::read_parameter_file((c / "params.txt").string());
    const std::string fields = std::to_string(p.animal) + "," + std::to_string(p.sire) + "," + std::to_string(p.dam) +
                               "," + std::to_string(p.pop) + "," + std::to_string(p.period);
    const Result by_options = run("--pedigree " + quoted(p.pedigree) + " --fields " + fields + " --output " +
                                      quoted(p.output) + " --log " + quoted(p.log) + " --threads 1",
                                  "", option);
    EXPECT_EQ(by_options.status, by_file.status) << c;
    EXPECT_EQ(by_options.out, by_file.out) << c;
    // Warning lines are removed before the error streams are compared, and the next check decides
    // separately which cases may have warnings.
    EXPECT_EQ(without_warnings(by_options.err), without_warnings(by_file.err)) << c;
    if (!kCasesWithNotes.contains(c.filename().string())) {
      EXPECT_EQ(by_file.err.find("warning"), std::string::npos) << c << by_file.err;
    }
    const std::map<std::string, std::string> by_file_files = files_of(classic);
    const std::map<std::string, std::string> by_options_files = files_of(option);
    // Every file of the classic folder must exist in the option folder with the same bytes. The
    // size check that follows rules out extra files.
    for (const auto& [name, text] : by_file_files) {
      const auto same = by_options_files.find(name);
      ASSERT_NE(same, by_options_files.end()) << c << ": " << name;
      EXPECT_TRUE(same->second == text) << c << ": " << name;  // no diff of big files
    }
    EXPECT_EQ(by_options_files.size(), by_file_files.size()) << c;
    ++compared;
  }
  // A floor on compared cases, so that skips alone cannot let the test pass with nothing checked.
  EXPECT_GE(compared, 25);
}

TEST_F(Program, OptionRunDefaultsAndWholeNames) {
  // This path is well over 50 characters, the length at which the classic interface cuts names
  // (see CutNamesAreNoted). Option runs keep such names whole.
  const std::string folder = "results_of_the_gryphon_analysis_2024/a_folder_whose_name_is_long";
  fs::create_directories(path(folder));
  write("herd.ped", pedigree());
  // With only --pedigree, the output and log take the pedigree's name with .out and .log in place
  // of .ped.
  Result r = run("--pedigree herd.ped");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "Finished.\n");
  EXPECT_TRUE(exists("herd.out"));
  EXPECT_TRUE(exists("herd.log"));

  write(folder + "/herd.ped", pedigree());
  r = run("--pedigree " + folder + "/herd.ped --output " + folder + "/gryphon_by_sex.out --log " + folder + "/run.log");
  EXPECT_EQ(r.status, 0) << r.err;
  // Same pedigree and fields, so the result matches the default run byte for byte.
  EXPECT_EQ(read(folder + "/gryphon_by_sex.out"), read("herd.out"));
  EXPECT_TRUE(exists(folder + "/run.log"));
}

TEST_F(Program, OptionRunKeepsTheFileRules) {
  write("herd.ped", pedigree());
  const std::string before = read("herd.ped");
  // The same refusals as the classic interface: output is the pedigree, a log path that spells the
  // pedigree differently, and output and log as one file.
  for (const char* args : {"--pedigree herd.ped --output herd.ped", "--pedigree herd.ped --log ./herd.ped",
                           "--pedigree herd.ped --output same --log same"}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args;
    EXPECT_EQ(read("herd.ped"), before);
  }
  Result r = run("--pedigree missing.ped");
  EXPECT_EQ(r.status, 2);
  // The missing file is named in quotes.
  EXPECT_NE(r.err.find("\"missing.ped\""), std::string::npos);

  r = run("--pedigree herd.ped --output /dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("Finished."), std::string::npos);

  // A pedigree named like a default result keeps its name.
  write("herd.out", pedigree());
  // Replacing the extension would make the output herd.out and overwrite the input. The default
  // appends .out instead, which gives herd.out.out.
  r = run("--pedigree herd.out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("herd.out"), before);
  EXPECT_TRUE(exists("herd.out.out"));
}

TEST_F(Program, OptionErrorsHelpAndVersion) {
  // Three field numbers where five are needed: a usage error with one line that points to --help,
  // nothing on the screen, and no log created.
  Result r = run("--pedigree herd.ped --fields 1,2,3");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_NE(r.err.find("--help"), std::string::npos);
  EXPECT_FALSE(exists("herd.log"));

  r = run("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: velmora --pedigree FILE", 0), 0u);
  EXPECT_EQ(r.err, "");

  r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("velmora ") + VELMORA_VERSION_TEXT + "\n");
}

// The man page is written by hand: every option of the help has its entry.
TEST_F(Program, ManPageNamesEveryOption) {
  const std::string man = read_file(fs::path(VELMORA_SOURCE_DIR) / "doc" / "velmora.1.in");
  const std::string help = run("--help").out;
  int options = 0;
  // Each option line of the help starts with a newline, two blanks and "--". Adding 5 skips those
  // characters, and the name ends at the next blank or newline.
  for (size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
    const size_t begin = at + 5;
    const std::string name = help.substr(begin, help.find_first_of(" \n", begin) - begin);
    // The man page is roff source, where each hyphen of an option is written as "\-".
    EXPECT_NE(man.find("\\-\\-" + name), std::string::npos) << "--" << name;
    ++options;
  }
  // A floor, so that a change in the help layout that stops lines from matching cannot pass with
  // no options checked.
  EXPECT_GE(options, 10);
}

TEST_F(Program, QuietShowsErrorsAndTheFinalLineOnly) {
  write("herd.ped", pedigree());
  Result r = run("--pedigree herd.ped --quiet");
  EXPECT_EQ(r.out, "Finished.\n");
  r = run("--pedigree herd.ped --fields 1,2,3,4,6 --quiet");
  // With --quiet, errors are still shown: field 6 of a five-field file stops the run.
  EXPECT_EQ(r.out, "  ERROR: Field number outside the fields of the pedigree file:            6\nProgram has terminated\n");
}

TEST_F(Program, UnknownParentMarksOfOtherTools) {
  std::string zeros = pedigree(), marks = zeros;
  // Each " 0 0 " becomes " NA . " (6 characters), so stepping 6 from the match lands just past the
  // replacement. For example, "F1 0 0 PA Y1" becomes "F1 NA . PA Y1".
  for (size_t at = 0; (at = marks.find(" 0 0 ", at)) != std::string::npos; at += 6) marks.replace(at, 5, " NA . ");
  write("zeros.ped", zeros);
  write("marks.ped", marks);
  ASSERT_EQ(run("--pedigree zeros.ped").status, 0);
  ASSERT_EQ(run("--pedigree marks.ped --unknown NA,.").status, 0);
  // Once NA and "." are declared unknown, the results match the file with zeros.
  EXPECT_EQ(read("marks.out"), read("zeros.out"));
  EXPECT_EQ(read("marks.log").find("not found: NA"), std::string::npos);
  // Without the option they are parents like any other.
  ASSERT_EQ(run("--pedigree marks.ped").status, 0);
  // Without --unknown, NA is looked up as an animal and logged as a sire not found.
  EXPECT_NE(read("marks.log").find("Sire not found: NA"), std::string::npos);
}

// 2500 animals: the inbreeding writes two count lines.
std::string pedigree_of_2500() {
  std::string text;
  for (int k = 1; k <= 2500; ++k) {
    // Animals a1 to a100 are founders. Each later animal has a(k-100) as sire and no dam, which
    // gives chains 25 generations deep. Populations alternate by parity, and periods cycle by k
    // mod 3.
    const std::string parent = k <= 100 ? "0" : "a" + std::to_string(k - 100);
    text += "a" + std::to_string(k) + " " + parent + " 0 P" + std::to_string(k % 2) + " Y" + std::to_string(k % 3) + "\n";
  }
  return text;
}

TEST_F(Program, ProgressLineOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  write("herd.ped", pedigree_of_2500());
  const Result piped = run("--pedigree herd.ped");
  // Without a terminal, progress is written as whole count lines (1000 here), with no carriage
  // returns.
  EXPECT_NE(piped.out.find("         1000\n"), std::string::npos);
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);

  // script runs the program on a pseudo-terminal and copies what it shows.
  const Result on_terminal = run("", "", {}, "sh -c 'script -qec \"\\\"$0\\\" --pedigree herd.ped\" /dev/null'");
  EXPECT_NE(on_terminal.out.find("Calculating coefficients of inbreeding ...  100%  0:0"), std::string::npos)
      << on_terminal.out;
  // On a terminal, the progress counter is replaced by a percentage line and the count lines
  // disappear.
  EXPECT_EQ(on_terminal.out.find("        1000"), std::string::npos);
  EXPECT_NE(on_terminal.out.find("Finished."), std::string::npos);
  // The lambda writes piped.out, not herd.out, so the order in which the two sides are evaluated
  // does not change the comparison.
  EXPECT_EQ(read("herd.out"), [&] {
    run("--pedigree herd.ped --output piped.out");
    return read("piped.out");
  }());
}

TEST_F(Program, ThreadCountChangesNoByte) {
  write("herd.ped", pedigree_of_2500());
  // One thread and seven threads must give identical output and log files.
  ASSERT_EQ(run("--pedigree herd.ped --output one.out --log one.log --threads 1").status, 0);
  ASSERT_EQ(run("--pedigree herd.ped --output many.out --log many.log --threads 7").status, 0);
  EXPECT_EQ(read("many.out"), read("one.out"));
  EXPECT_EQ(read("many.log"), read("one.log"));
  if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  // taskset pins the run to one CPU and leaves the thread count at its default. The test is
  // skipped before this point when taskset is missing, after the thread checks have already run.
  ASSERT_EQ(run("--pedigree herd.ped --output t.out --log t.log", "", {}, "taskset -c 0").status, 0);
  EXPECT_EQ(read("t.out"), read("one.out"));
}

// The period workers fill the founder sums of their own periods.
TEST_F(Program, ThreadCountChangesNoByteOfTheResultFiles) {
  write("herd.ped", pedigree_of_2500());
  for (const char* threads : {"1", "7"}) {
    const std::string n(threads);
    // Each run writes four tables whose names end in the thread count, for example s1.csv and
    // s7.csv.
    ASSERT_EQ(run("--pedigree herd.ped --quiet --threads " + n + " --summary s" + n + ".csv --fstatistics f" + n +
                  ".csv --csv c" + n + ".csv --inbreeding i" + n + ".tsv")
                  .status,
              0);
  }
  for (const char* file : {"s", "f", "c"}) EXPECT_EQ(read(file + std::string("7.csv")), read(file + std::string("1.csv"))) << file;
  EXPECT_EQ(read("i7.tsv"), read("i1.tsv"));
  // The summary table starts with its header row.
  EXPECT_EQ(read("s1.csv").find("period,population,n,"), 0u);
}

// ---------------------------------------------------------------------------
// Data checks and the classic interface's fixes

// The one note of a run (its text after the prefix), "" when there is none;
// a second note fails.
std::string only_note(const Result& r) {
  const std::string prefix = "velmora: warning: ";
  const size_t first = r.err.find(prefix);
  if (first == std::string::npos) return "";
  // The search starts one character after the first match, so a second note anywhere later fails
  // the test.
  EXPECT_EQ(r.err.find(prefix, first + 1), std::string::npos) << r.err;
  // Everything after the first prefix is returned, so callers match with find rather than
  // equality.
  return r.err.substr(first + prefix.size());
}

TEST_F(Program, DataChecksAreSilentOnTheBundledExample) {
  fs::copy(fs::path(VELMORA_SOURCE_DIR) / "examples", path("examples"));
  // The third argument makes the run work in the copied examples folder.
  const Result classic = run("example.par", "", path("examples"));
  EXPECT_EQ(classic.err, "");
  const Result options = run("--pedigree example.ped", "", path("examples"));
  EXPECT_EQ(options.err, "");
}

TEST_F(Program, DataCheckHeaderLine) {
  // A classic run notes it; an option run refuses it unless told which it is.
  write("herd.ped", "animal sire dam population period\n" + pedigree());
  write("params.txt", "herd.ped\n1\n2\n3\n4\n5\nherd.out\nherd.log\n");
  Result r = run("params.txt");
  EXPECT_EQ(r.status, 0);
  // A classic run reads the line as a record and only notes it.
  EXPECT_NE(only_note(r).find("the first record looks like a header line"), std::string::npos) << r.err;
  r = run("--pedigree herd.ped");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 1: the first line looks like a header line (column names); add --header"),
            std::string::npos)
      << r.err;
  // The words alone do not decide: a header without them is found once the animals are loaded.
  write("herd.ped", "animal s d population period\n" + pedigree());
  r = run("--pedigree herd.ped");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the first record looks like a header line: its population \"population\""), std::string::npos)
      << r.err;
  // --header skips the line. --no-header keeps it as a record, and the run finishes with a note.
  EXPECT_EQ(run("--pedigree herd.ped --header").status, 0);
  r = run("--pedigree herd.ped --no-header");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(only_note(r).find("the first record looks like a header line: its population \"population\" and period "
                              "\"period\" occur in no other record and its animal \"animal\" is nobody's parent"),
            std::string::npos)
      << r.err;
}

TEST_F(Program, DataCheckUnknownMarksOfOtherTools) {
  std::string text;
  // Twelve animals have NA as both parents, and B2 has "." as sire. NA is counted as sire of 12
  // and dam of 12, and "." is the one more code.
  for (int k = 1; k <= 12; ++k) text += "A" + std::to_string(k) + " NA NA P" + std::to_string(k % 2) + " Y1\n";
  text += "B1 A1 A2 P1 Y2\nB2 . A4 P0 Y2\n";
  write("herd.ped", text);
  Result r = run("--pedigree herd.ped");
  EXPECT_NE(only_note(r).find("parent code \"NA\" has no record of its own and is sire of 12 and dam of 12 animals (and "
                              "1 more such codes); if it means an unknown parent, mark it so with --unknown NA or "
                              "write 0 instead"),
            std::string::npos)
      << r.err;
  r = run("--pedigree herd.ped --unknown NA,.");
  EXPECT_EQ(r.err, "");
  // Sire and dam of many animals, whatever it reads like.
  std::string many;
  // The note depends on how often a code is used as a parent, not on how it reads: X is sire and
  // dam of all 10 animals.
  for (int k = 1; k <= 10; ++k) many += "A" + std::to_string(k) + " X X P" + std::to_string(k % 2) + " Y1\n";
  write("many.ped", many);
  r = run("--pedigree many.ped");
  EXPECT_NE(only_note(r).find("parent code \"X\" has no record of its own and is sire of 10 and dam of 10 animals;"),
            std::string::npos)
      << r.err;
}

TEST_F(Program, DataCheckPeriodCodesThatSortAsText) {
  std::string text;
  // Period codes 1 to 15 have one or two digits. Sorted as text, "10" to "15" come before "2".
  for (int k = 1; k <= 15; ++k) text += "A" + std::to_string(k) + " 0 0 P" + std::to_string(k % 2) + " " + std::to_string(k) + "\n";
  write("herd.ped", text);
  Result r = run("--pedigree herd.ped");
  EXPECT_NE(only_note(r).find("15 period codes are numbers of different lengths, and periods follow the text order of "
                              "their codes: \"15\" comes before \"2\""),
            std::string::npos)
      << r.err;
  // Padded, or of one length, they are in time order.
  text.clear();
  // Padding with a leading zero gives every code two digits, so text order matches number order
  // and no note is given.
  for (int k = 1; k <= 15; ++k) text += "A" + std::to_string(k) + " 0 0 P" + std::to_string(k % 2) + " " + (k < 10 ? "0" : "") + std::to_string(k) + "\n";
  write("herd.ped", text);
  EXPECT_EQ(run("--pedigree herd.ped").err, "");
}

TEST_F(Program, DataCheckTooManyGroups) {
  std::string text;
  // Each animal has its own population, so there are 1001 populations and one period. The pairs
  // number 1001 × 1000 / 2 = 500500 blocks of one row each.
  for (int k = 1; k <= 1001; ++k) text += "A" + std::to_string(k) + " 0 0 A" + std::to_string(k) + " Y\n";
  write("herd.ped", text);
  Result r = run("--pedigree herd.ped --quiet");
  EXPECT_EQ(r.out, "Finished.\n");
  EXPECT_NE(only_note(r).find("1001 populations and 1 periods, more than a pedigree usually has (is a field number "
                              "wrong?): the result table will have 500500 blocks of 1 rows, about 162.7 MB"),
            std::string::npos)
      << r.err;
}

TEST_F(Program, DataCheckSemicolons) {
  std::string text;
  for (int k = 1; k <= 10; ++k) text += "A" + std::to_string(k) + ";0;0;P;Y\n";
  write("herd.ped", text);
  write("params.txt", "herd.ped\n1\n2\n3\n4\n5\nherd.out\nherd.log\n");
  // The option interface accepts semicolons as separators, so this run finishes.
  EXPECT_EQ(run("--pedigree herd.ped --quiet").out, "Finished.\n");  // the option interface splits them
  // The classic interface reads each line as one field, so field numbers 2 to 5 fall outside it.
  const Result r = run("params.txt");
  // The field numbers lie outside the one field: the run stops, with the note.
  EXPECT_NE(r.out.find("ERROR: Field number outside the fields"), std::string::npos);
  EXPECT_NE(only_note(r).find("the first line of the pedigree file gives one field and holds ';' (\"A1;0;0;P;Y\")"),
            std::string::npos)
      << r.err;
}

TEST_F(Program, DataCheckCodeClash) {
  write("herd.ped", pedigree() + "C1 F4 F1 PA Y2\n");  // F1 is a sire elsewhere, F4 a dam
  const Result r = run("--pedigree herd.ped");
  EXPECT_NE(only_note(r).find("1 code is used as sire of some animals and as dam of others (a clash of two "
                              "animals' codes?), first \"F1\": sire of 2 and dam of 1 animals"),
            std::string::npos)
      << r.err;
  // Selfing is no clash.
  write("herd.ped", pedigree() + "C1 F1 F1 PA Y2\n");
  // One animal with the same code as both sire and dam does not count as a clash.
  EXPECT_EQ(run("--pedigree herd.ped").err, "");
  // A selfed sire that is the dam of another animal is, and both counts
  // take the selfing; a parent without a record is counted as well.
  for (const auto& [records, first] :
       {std::pair<std::string, std::string>{"C1 F1 F1 PA Y2\nC2 F4 F1 PA Y2\n", "\"F1\": sire of 3 and dam of 2 animals"},
        {"C1 Z9 F5 PA Y2\nC2 F1 Z9 PA Y2\n", "\"Z9\": sire of 1 and dam of 1 animals"}}) {
    write("herd.ped", pedigree() + records);
    const Result clash = run("--pedigree herd.ped");
    EXPECT_NE(only_note(clash).find("1 code is used as sire of some animals and as dam of others (a clash of two "
                                    "animals' codes?), first " + first),
              std::string::npos)
        << clash.err;
  }
}

TEST_F(Program, ByteOrderMarkIsSkipped) {
  write("plain.ped", pedigree());
  write("marked.ped", "\xEF\xBB\xBF" + pedigree());
  // Both the parameter file and the pedigree begin with the mark the test is named after.
  write("params.txt", "\xEF\xBB\xBF" + params("marked.ped", "out.txt", "log.txt"));
  const Result r = run("params.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run("--pedigree plain.ped").status, 0);
  // A classic run on the marked files matches an option run on the plain file.
  EXPECT_EQ(read("out.txt"), read("plain.out"));
  EXPECT_EQ(read("log.txt"), read("plain.log"));
}

TEST_F(Program, CutNamesAreNoted) {
  const std::string folder = "results_of_the_gryphon_analysis_2024";
  fs::create_directories(path(folder));
  write("ped.txt", pedigree());
  // The folder name is 36 characters, so the slash brings the output path to 37 and leaves 13
  // characters of the file name: "gryphon_by_se".
  write("params.txt", params("ped.txt", folder + "/gryphon_by_sex.out", "log.txt"));
  Result r = run("params.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(folder + "/gryphon_by_se"));  // as specified
  EXPECT_NE(only_note(r).find("the output file name keeps its first 50 characters: \"" + folder +
                              "/gryphon_by_se\" of \"" + folder + "/gryphon_by_sex.out\""),
            std::string::npos)
      << r.err;

  // An error about a cut name says that it was cut.
  const std::string missing = "no_such_folder_of_the_gryphon_analysis_2024/ab/ped.txt";
  write("params.txt", params(missing, "out.txt", "log.txt"));
  r = run("params.txt");
  EXPECT_EQ(r.status, 2);
  // The first "cannot open" message must be the one with the cut name. The next check makes the
  // error also give the full name.
  EXPECT_EQ(without_warnings(r.err).find("cannot open pedigree file \"" + missing.substr(0, 50) + "\""), 
            without_warnings(r.err).find("cannot open"));
  EXPECT_NE(without_warnings(r.err).find("(the name was cut to its first 50 characters from \"" + missing + "\")"),
            std::string::npos)
      << r.err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files as spreadsheets and R write them

namespace {

struct ExampleRecord {
  // The five fields of one line of the bundled example, as text.
  std::string animal, sire, dam, pop, period;
};

std::vector<ExampleRecord> example_records() {
  std::vector<ExampleRecord> records;
  // Reads blank-separated fields five at a time, stopping at the end of the file or at a line it
  // cannot read.
  std::istringstream in(read_file(fs::path(VELMORA_SOURCE_DIR) / "examples" / "example.ped"));
  ExampleRecord r;
  while (in >> r.animal >> r.sire >> r.dam >> r.pop >> r.period) records.push_back(r);
  return records;
}

// The example's marks for an unknown parent: "0", or any code containing a hyphen.
bool unknown_code(const std::string& code) { return code == "0" || code.find('-') != std::string::npos; }

}  // namespace

// The example exported as a tab file with quotes and empty parents, as a
// CSV with a header and NA, as a semicolon CSV and with codes longer than
// 25 characters gives the numbers of the example itself.
TEST_F(Program, ExportsOfTheExampleGiveItsNumbers) {
  const std::vector<ExampleRecord> records = example_records();
  // The example must have exactly 3000 records for the exports below to match its results.
  ASSERT_EQ(records.size(), 3000u);
  std::string tab, csv = "\"id\",\"sire\",\"dam\",\"breed\",\"year\"\n", semicolon = "year;breed;id;sire;dam\n", long_ids;
  const std::string prefix = "HERDBOOK_DE_ANIMAL_NUMBER_";
  for (const ExampleRecord& r : records) {
    // Unknown codes become the given absent text. Known codes are wrapped in the quote text.
    auto cell = [](const std::string& code, const std::string& absent, const std::string& quote) {
      return unknown_code(code) ? absent : quote + code + quote;
    };
    // Tab export: codes in double quotes, unknown codes as empty cells, and the period unquoted.
    tab += cell(r.animal, "", "\"") + "\t" + cell(r.sire, "", "\"") + "\t" + cell(r.dam, "", "\"") + "\t\"" + r.pop +
           "\"\t" + r.period + "\n";
    // CSV export: a quoted header, unknown parents as NA, and an unknown animal as an empty cell.
    csv += cell(r.animal, "", "\"") + "," + cell(r.sire, "NA", "\"") + "," + cell(r.dam, "NA", "\"") + ",\"" + r.pop +
           "\"," + r.period + "\n";
    // Semicolon export, with the columns reordered so the fields are 3,4,5,2,1 (animal, sire, dam,
    // population, period).
    semicolon += r.period + ";" + r.pop + ";" + r.animal + ";" + cell(r.sire, "", "") + ";" + cell(r.dam, "", "") + "\n";
    // The prefix is 26 characters, so every prefixed code is longer than 25. Unknown parents stay
    // "0" without the prefix.
    long_ids += prefix + r.animal + " " + cell(r.sire, "0", "").insert(0, unknown_code(r.sire) ? "" : prefix) + " " +
                cell(r.dam, "0", "").insert(0, unknown_code(r.dam) ? "" : prefix) + " " + r.pop + " " + r.period + "\n";
  }
  fs::copy(fs::path(VELMORA_SOURCE_DIR) / "examples" / "example.ped", path("example.ped"));
  write("tab.txt", tab);
  write("r.csv", csv);
  write("semi.csv", semicolon);
  write("long.ped", long_ids);
  // The reference table comes from the unchanged example.
  ASSERT_EQ(run("--pedigree example.ped --quiet --csv example-results.csv").status, 0);
  const std::string expected = read_file(path("example-results.csv"));
  const std::vector<std::string> runs = {
      "--pedigree tab.txt",
      "--pedigree r.csv --header --fields id,sire,dam,breed,year --unknown NA",
      "--pedigree semi.csv --header --fields 3,4,5,2,1",
      "--pedigree long.ped",
  };
  for (const std::string& args : runs) {
    const Result r = run(args + " --quiet --csv results.csv");
    ASSERT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(r.err, "") << args;
    // Compared with == rather than EXPECT_EQ, so a mismatch does not print the whole table.
    EXPECT_TRUE(read_file(path("results.csv")) == expected) << args;
  }
  // The log repeats the first record with its long code in full.
  EXPECT_NE(read_file(path("long.log")).find("RECORD  1: \"" + prefix + "146192442018\""), std::string::npos);
}

// A code with a hyphen inside is an unknown parent, unless an animal with
// a record has it: then an option run reads it as that animal, a classic
// run as unknown, each with a note.
TEST_F(Program, HyphenCodesOfAnimalsWithRecords) {
  // DE-1 has a record of its own. DE-9, UNK-0 and -1 have hyphens and no record.
  write("herd.ped", pedigree() + "DE-1 F1 F2 PA Y2\nDE-2 DE-1 F3 PA Y2\nDE-3 DE-9 F3 PA Y2\nDE-4 UNK-0 -1 PA Y2\n");
  write("params.txt", params("herd.ped", "classic.out", "classic.log"));
  const Result classic = run("params.txt");
  EXPECT_NE(only_note(classic).find("1 sire and dam codes hold a hyphen, the mark of an unknown parent, and are codes "
                                    "of animals with a record, first \"DE-1\": the classic interface reads them as "
                                    "unknown parents"),
            std::string::npos)
      << classic.err;
  const Result option = run("--pedigree herd.ped --inbreeding herd.tsv");
  EXPECT_NE(only_note(option).find("first \"DE-1\": they are read as those animals; 2 more with a hyphen have no record "
                                   "and are unknown parents"),
            std::string::npos)
      << option.err;
  // The option run keeps DE-1 as DE-2's sire, and DE-3's sire DE-9, having no record, is written
  // as 0.
  EXPECT_NE(read_file(path("herd.tsv")).find("DE-2\tDE-1\tF3\t"), std::string::npos);
  EXPECT_NE(read_file(path("herd.tsv")).find("DE-3\t0\tF3\t"), std::string::npos);
}

TEST_F(Program, LinesThatCannotBeReadNameTheLine) {
  // The second record's quote is never closed. The blank lines after it must not change which line
  // the error names.
  write("herd.tsv", "\"Cow 1\"\t0\t0\tP\t2000\n\"Cow 2\t0\t0\tP\t2000\n" + std::string(10, '\n'));
  Result r = run("--pedigree herd.tsv --quiet");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("pedigree file \"herd.tsv\", line 2: cannot read record 2: a quoted value is not closed"),
            std::string::npos)
      << r.err;
  // One record with 4 fields after the ten of pedigree(), so it is line and record 11.
  write("herd.txt", pedigree() + "X1 F1 F2 PA\n");
  r = run("--pedigree herd.txt --quiet");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 11: cannot read record 11: the line has 4 fields where the first record has 5"),
            std::string::npos)
      << r.err;
  // With --header, field names are looked up in the first line. Here that line is data, so its
  // values are listed as the columns.
  r = run("--pedigree herd.txt --header --fields id,s,d,p,t");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("has no column \"id\"; its columns are \"F1\", \"0\", \"0\", \"PA\", \"Y1\""), std::string::npos)
      << r.err;
}

// An option run that stops is no success; a classic run keeps status 0.
TEST_F(Program, StopsOfOptionRunsExitWithOne) {
  // L1's sire is L2, and L2's dam is L1, so each is its own ancestor.
  write("loop.ped", pedigree() + "L1 L2 F3 PA Y2\nL2 F1 L1 PA Y2\n");
  Result r = run("--pedigree loop.ped");
  // Option runs that stop exit with 1, not 2, and give the loop path on screen and in the log.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" The pedigree has a loop (an animal among its own ancestors): L1 -> L2 (sire) -> L1 (dam)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(read_file(path("loop.log")).find(" Loop: L1 -> L2 (sire) -> L1 (dam)\n"), std::string::npos);
  write("params.txt", params("loop.ped", "loop.out", "loop.log"));
  // The classic run keeps status 0 and reports the loop only as a note on the error stream.
  r = run("params.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("The pedigree has a loop"), std::string::npos);
  EXPECT_NE(only_note(r).find("the pedigree has a loop (an animal among its own ancestors): L1 -> L2 (sire) -> L1 (dam)"),
            std::string::npos);
  write("herd.ped", pedigree());
  r = run("--pedigree herd.ped --fields 1,2,3,4,6");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Field number outside the fields of the pedigree file"), std::string::npos);
}

TEST_F(Program, DataCheckSwappedFields) {
  std::string text;
  // Population codes are the years 1990 to 1992, and period codes are F or M, so the fields look
  // swapped.
  for (int k = 1; k <= 12; ++k) text += "A" + std::to_string(k) + " 0 0 " + std::to_string(1990 + k % 3) + " " + (k % 2 ? "F" : "M") + "\n";
  write("herd.ped", text);
  const Result r = run("--pedigree herd.ped --quiet");
  EXPECT_NE(only_note(r).find("all 3 population codes look like years (\"1990\" to \"1992\") while period codes do not "
                              "(\"F\"): are the population and period fields swapped?"),
            std::string::npos)
      << r.err;
}

TEST_F(Program, HelpAsksForTwoHyphens) {
  // A single hyphen is a usage error (status 2) that points to the two-hyphen form, and nothing
  // goes to standard output.
  for (const char* arg : {"-h", "-help"}) {
    const Result r = run(arg);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("options begin with two hyphens: see"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // --version succeeds even alongside a pedigree that does not exist.
  EXPECT_EQ(run("--pedigree x.ped --fields \"1, 2, 3, 4, 5\" --version").status, 0);
}

// "-" puts a table on standard output for a pipe; the screen lines go to
// the error stream, and the output and log never go there.
TEST_F(Program, DashSendsATableToStandardOutput) {
  write("herd.ped", pedigree());
  // The table goes to standard output, so the screen lines, Finished included, go to the error
  // stream.
  const Result r = run("--pedigree herd.ped --csv -");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("period,population_1,population_2,", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Finished."), std::string::npos);
  EXPECT_NE(r.err.find("Finished.\n"), std::string::npos);
  EXPECT_FALSE(exists("-"));
  // Two tables cannot both use standard output, so that run fails with status 2. The output file
  // itself may never be "-".
  EXPECT_EQ(run("--pedigree herd.ped --csv - --inbreeding -").status, 2);
  EXPECT_EQ(run("--pedigree herd.ped --summary -").out.rfind("period,population,n,", 0), 0u);
  EXPECT_EQ(run("--pedigree herd.ped --fstatistics -").out.rfind("period,populations,mean_inbreeding,", 0), 0u);
  EXPECT_EQ(run("--pedigree herd.ped --output -").status, 2);
}
