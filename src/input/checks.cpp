/*
 * Checks a read pedigree and its file for signs of a wrong layout, and reports each finding as a
 * note. DataNotes::add writes each note at once, with the warning prefix, to the error sink when
 * one is set, and always keeps its text. check_parents finds the animals with a record, builds one
 * ParentUses and hands it to the header-line, unknown-mark and code-clash checks in that order.
 * The codes noted as unknown marks are passed on so the clash check skips them. check_field_counts
 * rewinds the file before and after its sample, so later reading starts again at the first line.
 */
#include "input/checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "common/format.h"
#include "common/stop.h"
#include "genetics/genetics.h"

namespace vm::input {
namespace {

std::string quoted(std::string_view code) {
  std::string text("\"");
  // Trailing blanks are dropped before quoting, so padded codes show as written.
  text.append(rtrim(code)).append("\"");
  return text;
}

bool all_digits(std::string_view text) {
  // An empty text is not a number, so an empty code never counts as numeric.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two digit strings compared as the numbers they write.
bool numerically_less(std::string_view a, std::string_view b) {
  // Leading zeros are stripped; min() turns npos into the whole size, so "000" becomes empty and
  // compares as the smallest. Example: "007" against "10" gives "7" against "10", shorter, so
  // less.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// How other tools write an unknown parent.
bool reads_like_unknown_mark(std::string_view code) {
  static constexpr std::array<std::string_view, 5> kMarks = {"na", ".", "null", "unknown", "?"};
  // Only the code is lowercased in the comparison; the marks are already lower case, so "NULL  "
  // matches "null".
  const std::string_view text = rtrim(code);  // compared in place: asked for every parent without a record
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view mark) {
    return mark.size() == text.size() && std::equal(mark.begin(), mark.end(), text.begin(), [](char m, char c) {
             return m == std::tolower(static_cast<unsigned char>(c));
           });
  });
}

std::string size_text(double bytes) {
  char text[32];
  // Decimal units with one decimal: 2.5e9 bytes gives "2.5 GB", 3e8 gives "300.0 MB".
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  }
  return text;
}

std::string and_more(int64_t count, const char* what) {
  // One item adds nothing; three add " (and 2 more such codes)".
  return count > 1 ? " (and " + std::to_string(count - 1) + " more " + what + ")" : "";
}

// Animals 1..m have a record of their own; the parents added without one
// follow them and have neither population nor period.
int32_t animals_with_records(const Pedigree& animals) {
  int32_t m = animals.n;
  while (m > 0 && animals.pop[m] == 0) --m;
  return m;
}

// How the animals are named as parents: a byte each, whether as sire and
// as dam of any animal and of one whose other parent is not the same
// animal (another, or unknown: not selfing); and how often, for the parents without a record (m + 1
// on), whom the notes count. Counts for all would take twelve bytes an
// animal, 1.2 GB of fresh memory at 100M records.
struct ParentUses {
  // Flags combine in one byte per animal, indexed by animal number.
  enum : uint8_t { kSire = 1, kDam = 2, kSireOfOthers = 4, kDamOfOthers = 8 };
  int32_t m = 0;
  std::vector<uint8_t> bits;
  std::vector<int32_t> as_sire, as_dam;  // of animal m + 1 + k at k

  bool parent(int32_t p) const { return (bits[p] & (kSire | kDam)) != 0; }
  // Sire of some animals and dam of others.
  bool mixed(int32_t p) const { return (bits[p] & (kSireOfOthers | kDamOfOthers)) == (kSireOfOthers | kDamOfOthers); }
};

ParentUses parent_uses(const Pedigree& animals, int32_t m) {
  const auto without_record = static_cast<size_t>(animals.n - m);
  // bits has n + 1 entries so that the unknown parent 0 takes flags too; the counts cover only
  // animals m + 1 to n.
  ParentUses uses{m, std::vector<uint8_t>(static_cast<size_t>(animals.n) + 1, 0),
                  std::vector<int32_t>(without_record, 0), std::vector<int32_t>(without_record, 0)};
  for (int32_t x = 1; x <= animals.n; ++x) {
    const int32_t s = animals.sire[x], d = animals.dam[x];
    // When sire and dam are the same number (selfing, or both unknown 0) only the plain bits are
    // set, so that animal is not counted as sire and dam of others. Parent 0 can still end up
    // mixed, which is why check_code_clashes starts at 1.
    uses.bits[s] |= s != d ? ParentUses::kSire | ParentUses::kSireOfOthers : ParentUses::kSire;
    uses.bits[d] |= s != d ? ParentUses::kDam | ParentUses::kDamOfOthers : ParentUses::kDam;
    // A number above m is a parent without a record; 0 is never counted, since m is at least 0.
    if (s > m) ++uses.as_sire[static_cast<size_t>(s - m - 1)];
    if (d > m) ++uses.as_dam[static_cast<size_t>(d - m - 1)];
  }
  return uses;
}

// How often p is named as sire and as dam: kept for the parents without a
// record, counted here for one with a record (once, for a note).
std::string uses_text(const Pedigree& animals, const ParentUses& uses, int32_t p) {
  int64_t as_sire = 0, as_dam = 0;
  if (p > uses.m) {
    as_sire = uses.as_sire[static_cast<size_t>(p - uses.m - 1)];
    as_dam = uses.as_dam[static_cast<size_t>(p - uses.m - 1)];
  } else {
    // Each comparison adds 1 or 0; this scans all n animals, which is affordable only because it
    // runs for one animal per note.
    for (int32_t x = 1; x <= animals.n; ++x) as_sire += animals.sire[x] == p, as_dam += animals.dam[x] == p;
  }
  return "sire of " + std::to_string(as_sire) + " and dam of " + std::to_string(as_dam) + " animals";
}

void check_header_line(const Pedigree& animals, const CodeStore& codes, int32_t m, const ParentUses& uses,
                       DataNotes& notes, const HeaderRule& rule) {
  // Neither refusing nor noting is asked for, so there is nothing to check.
  if (rule.refuse_in.empty() && !rule.note) return;
  // It takes a second record to show that a value occurs in no other record.
  if (m < 2) return;
  // A count of exactly 1 over records 1..m means only the first record has this population.
  const bool pop_alone =
      std::count(animals.pop.begin() + 1, animals.pop.begin() + m + 1, animals.pop[1]) == 1;
  const bool period_alone =
      std::count(animals.period.begin() + 1, animals.period.begin() + m + 1, animals.period[1]) == 1;
  // All three signs are needed: a population and a period of its own, and an animal nobody names
  // as parent.
  if (!pop_alone || !period_alone || uses.parent(1)) return;
  // A non-empty refuse_in holds the file name and turns the finding into an error instead of a
  // note.
  if (!rule.refuse_in.empty()) {
    throw FileError{"pedigree file \"" + rule.refuse_in + "\": the first record looks like a header line: its population " +
                    quoted(codes.pop_name(animals.pop[1])) + " and period " + quoted(codes.period_name(animals.period[1])) +
                    " occur in no other record and its animal " + quoted(codes.animal_code(1)) +
                    " is nobody's parent; add --header to skip it, or --no-header to read it as a record"};
  }
  notes.add("the first record looks like a header line: its population " + quoted(codes.pop_name(animals.pop[1])) +
            " and period " + quoted(codes.period_name(animals.period[1])) + " occur in no other record and its animal " +
            quoted(codes.animal_code(1)) + " is nobody's parent; a pedigree file has no header line, so remove it");
}

// Parent codes without a record of their own that stand for an unknown
// parent in other tools, or are sire and dam of many animals; returns
// whether animal p was noted here.
std::vector<bool> check_unknown_marks(const Pedigree& animals, const CodeStore& codes, int32_t m, const ParentUses& uses,
                                      DataNotes& notes) {
  // Indexed by animal number up to n; only entries m + 1 to n can be set.
  std::vector<bool> noted(animals.n + 1, false);
  int64_t count = 0;
  int32_t first = 0;
  for (int32_t p = m + 1; p <= animals.n; ++p) {
    const int64_t as_sire = uses.as_sire[static_cast<size_t>(p - m - 1)];
    const int64_t as_dam = uses.as_dam[static_cast<size_t>(p - m - 1)];
    // A code used both as sire and as dam, kManyOffspring times or more in all, is treated like an
    // unknown mark even when its text is not one.
    const bool both_often = as_sire > 0 && as_dam > 0 && as_sire + as_dam >= kManyOffspring;
    if (!both_often && !reads_like_unknown_mark(codes.animal_code(p))) continue;
    noted[p] = true;
    // Only the first code is named; count keeps going for the "and more" part.
    if (count++ == 0) first = p;
  }
  if (count == 0) return noted;
  const std::string code(rtrim(codes.animal_code(first)));
  notes.add("parent code \"" + code + "\" has no record of its own and is " + uses_text(animals, uses, first) +
            and_more(count, "such codes") + "; if it means an unknown parent, mark it so with --unknown " + code +
            " or write 0 instead");
  return noted;
}

void check_code_clashes(const Pedigree& animals, const CodeStore& codes, const ParentUses& uses,
                        const std::vector<bool>& noted, DataNotes& notes) {
  int64_t count = 0;
  int32_t first = 0;
  for (int32_t p = 1; p <= animals.n; ++p) {
    // Codes already reported as unknown marks are left out, so one code gets one note.
    if (!uses.mixed(p) || noted[p]) continue;
    if (count++ == 0) first = p;
  }
  if (count == 0) return;
  notes.add(std::to_string(count) + (count == 1 ? " code is" : " codes are") +
            " used as sire of some animals and as dam of others (a clash of two animals' codes?), first " +
            quoted(codes.animal_code(first)) + ": " + uses_text(animals, uses, first));
}

}  // namespace

void DataNotes::add(const std::string& text) {
  // With no error sink the note is only kept. The flush makes it show before the work that
  // follows.
  if (errors_ != nullptr) {
    std::string line(kWarningPrefix);
    line.append(text).append("\n");
    errors_->write(line);
    errors_->flush();
  }
  texts_.push_back(text);
}

void check_first_line(std::string_view first_line, int32_t field_count, DataNotes& notes) {
  // Only a first line read as a single field and holding ';' points to semicolon separators.
  if (field_count != 1 || first_line.find(';') == std::string_view::npos) return;
  // The quoted excerpt is cut to 60 characters.
  notes.add("the first line of the pedigree file gives one field and holds ';' (" +
            quoted(first_line.substr(0, 60)) + "): fields are separated by blanks, tabs or commas, not semicolons");
}

void check_group_counts(int32_t Q, int32_t P, DataNotes& notes) {
  if (Q <= kManyPopulations && P <= kManyPeriods) return;
  // Blocks are the pairs I > J: 100 populations give 4950.
  const double pairs = static_cast<double>(Q) * (Q - 1) / 2;
  const double bytes = genetics::result_table_bytes(Q, P);
  notes.add(std::to_string(Q) + " populations and " + std::to_string(P) +
            " periods, more than a pedigree usually has (is a field number wrong?): the result table will have " +
            std::to_string(static_cast<int64_t>(pairs)) + " blocks of " + std::to_string(P) + " rows, about " +
            size_text(bytes));
}

void check_period_order(const CodeStore& codes, int32_t P, DataNotes& notes) {
  std::string_view previous, before, after;
  int64_t numeric = 0;
  for (int32_t a = 1; a <= P; ++a) {
    const std::string_view code = rtrim(codes.period_name(a));
    if (!all_digits(code)) continue;
    ++numeric;
    // Only the first drop is kept. Periods follow the text order of their codes, so codes "10" and
    // "9" come as "10", "9"; "9" is numerically less than "10", giving before "10" and after "9".
    // Codes that are not all digits are skipped without resetting previous.
    if (after.empty() && !previous.empty() && numerically_less(code, previous)) {
      before = previous;
      after = code;
    }
    previous = code;
  }
  if (after.empty()) return;
  notes.add(std::to_string(numeric) + " period codes are numbers of different lengths, and periods follow the text " +
            "order of their codes: \"" + std::string(before) + "\" comes before \"" + std::string(after) +
            "\"; write them with one width (leading zeros) to keep the periods in time order");
}

void check_hyphen_parents(const CodeStore& codes, DataNotes& notes) {
  const CodeStore::HyphenParents& h = codes.hyphen_parents;
  // No hyphen codes were counted, so nothing is noted.
  if (h.uses == 0) return;
  notes.add(std::to_string(h.uses) + " sire and dam codes hold a hyphen, the mark of an unknown parent, and are codes of " +
            "animals with a record, first " + quoted(h.first) +
            (h.read_as_animals ? ": they are read as those animals"
                               : ": the classic interface reads them as unknown parents, the option interface "
                                 "(velmora --pedigree FILE) as those animals") +
            (h.without_record > 0 ? "; " + std::to_string(h.without_record) +
                                        " more with a hyphen have no record and are unknown parents"
                                  : std::string()));
}

void check_parents(const Pedigree& animals, const CodeStore& codes, DataNotes& notes, const HeaderRule& header) {
  check_hyphen_parents(codes, notes);
  // With no animals only the hyphen note can apply.
  if (animals.n < 1) return;
  const int32_t m = animals_with_records(animals);
  const ParentUses uses = parent_uses(animals, m);
  check_header_line(animals, codes, m, uses, notes, header);
  // The noted codes feed the clash check, so it must run after this one.
  const std::vector<bool> noted = check_unknown_marks(animals, codes, m, uses, notes);
  check_code_clashes(animals, codes, uses, noted, notes);
}

namespace {

bool looks_like_year(std::string_view code) {
  code = rtrim(code);
  // Four or eight digits, blanks trimmed.
  return all_digits(code) && (code.size() == 4 || code.size() == 8);
}

}  // namespace

void check_swapped_fields(const CodeStore& codes, int32_t Q, int32_t P, DataNotes& notes) {
  // A single population looking like a year proves nothing, so at least two are required.
  if (Q < 2 || P < 1) return;
  for (int32_t I = 1; I <= Q; ++I)
    if (!looks_like_year(codes.pop_name(I))) return;
  int32_t not_year = 0;
  // Stops at the first period code that does not look like a year, so the note can quote it.
  for (int32_t a = 1; a <= P && not_year == 0; ++a)
    if (!looks_like_year(codes.period_name(a))) not_year = a;
  if (not_year == 0) return;
  notes.add("all " + std::to_string(Q) + " population codes look like years (" + quoted(codes.pop_name(1)) + " to " +
            quoted(codes.pop_name(Q)) + ") while period codes do not (" + quoted(codes.period_name(not_year)) +
            "): are the population and period fields swapped? (the fourth field number is the population's, "
            "the fifth the period's)");
}

int32_t free_format_field_count(std::string_view line) {
  auto separates = [](char c) { return c == ' ' || c == '\t' || c == ','; };
  line = rtrim(line);
  int32_t count = 1;
  bool previous_separates = true;
  for (char c : line) {
    if (separates(c) && !previous_separates) ++count;
    previous_separates = separates(c);
  }
  return count;
}

void check_field_counts(PedigreeFile& file, int32_t field_count, DataNotes& notes) {
  constexpr int kLines = 1000;
  // Lines with 64 or more fields are looked at but not tallied.
  std::vector<int64_t> lines_with(64, 0);
  int64_t looked_at = 0;
  std::string_view line;
  file.rewind();
  // The first line is the one that set field_count; an empty file rewinds and stops here.
  if (!file.next_line(line)) return file.rewind();  // the first line sets the count
  while (looked_at < kLines && file.next_line(line)) {
    // Blank lines and lines still open at the sample's end are skipped and do not count toward the
    // 1000.
    if (is_blank(line) || file.line_unfinished()) continue;
    const int32_t count = free_format_field_count(line);
    if (count < static_cast<int32_t>(lines_with.size())) ++lines_with[static_cast<size_t>(count)];
    ++looked_at;
  }
  file.rewind();
  // On a tie max_element gives the smallest field count.
  const auto most = std::max_element(lines_with.begin(), lines_with.end());
  const auto usual = static_cast<int32_t>(most - lines_with.begin());
  // A note needs at least two lines, a usual count other than the first line's, and a strict
  // majority: of 1000 lines, 501.
  if (looked_at < 2 || usual == field_count || *most * 2 <= looked_at) return;
  notes.add("the first line gives " + std::to_string(field_count) + " fields, but " + std::to_string(*most) + " of the " +
            std::to_string(looked_at) + " lines after it give " + std::to_string(usual) +
            " (is the first line a title or a header, or is a value missing?): every record takes as many values as "
            "the first line has");
}

void check_reading(const PedigreeFile& file, DataNotes& notes) {
  const ReadNotes& read = file.read_notes();
  // Continued records and merged codes are separate findings, each with its own note.
  if (read.continued_records > 0) {
    notes.add(std::to_string(read.continued_records) +
              (read.continued_records == 1 ? " record continues" : " records continue") +
              " on the next line, the first at line " + std::to_string(read.first_continued_line) +
              ": a line with fewer values than the first takes the values of the next line (a missing value, or a "
              "quote?)");
  }
  if (read.merged_codes > 0) {
    notes.add(std::to_string(read.merged_codes) + (read.merged_codes == 1 ? " code is" : " codes are") +
              " one code with another after their first 25 characters, first \"" + read.merged_first + "\" and \"" +
              read.merged_second + "\": the classic interface keeps 25 characters of a code; the option interface "
              "(velmora --pedigree FILE) keeps codes whole");
  }
}

}  // namespace vm::input
