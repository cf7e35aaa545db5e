// Write-ahead log: line and checksum format, appends and replay, rotation, the metadata hint,
// damaged input, failures, group commit ordering and crash safety.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <thread>
#include <vector>

#include "persistence/value_store.h"
#include "persistence/wal_format.h"
#include "persistence/wal_reader.h"
#include "persistence/wal_writer.h"
#include "test_support.h"
#include "types/clock_bound.h"

namespace vessik::persistence {
namespace {

using namespace testing;

struct Restored {
  std::string ns, key;
  VersionedValue v;
};

std::vector<Restored> replay_all(const fs::path& dir, std::string* warnings = nullptr) {
  std::vector<Restored> out;
  StderrCapture capture;
  // The log alone: test hashes are not folds, so value files are not checked against them.
  auto r = replay_log(
      dir,
      [&](const std::string& ns, const std::string& key, VersionedValue v) { out.push_back({ns, key, std::move(v)}); },
      {});
  std::string err = capture.finish();
  if (warnings) *warnings = err;
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(LogEntryFormat, LineInDeclarationOrderChecksumOverSortedCanonicalText) {
  LogEntry e;
  e.ns = "ns";
  e.key = "k\"1";
  e.value_hash = "abcd";
  e.timestamp = Timestamp{1700000000, 500000000};
  e.seq = 7;
  const std::string canonical =
      R"({"key":"k\"1","ns":"ns","op":"put","prev_hash":null,"seq":7,"timestamp":"2023-11-14T22:13:20.500Z",)"
      R"("value":null,"value_hash":"abcd","version":1})";
  EXPECT_EQ(entry_canonical_text(e), canonical);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(canonical.data()), canonical.size()));
  EXPECT_EQ(compute_entry_checksum(e), std::string("crc32:") + crc);
  EXPECT_EQ(format_crc32("123456789"), "crc32:cbf43926");

  e.checksum = compute_entry_checksum(e);
  auto line = entry_line(e);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"version":1,"op":"put","ns":"ns","key":"k\"1","value_hash":"abcd","prev_hash":null,)"
                   R"("timestamp":"2023-11-14T22:13:20.500Z","seq":7,"checksum":")" +
                       e.checksum + "\"}");
  auto back = parse_log_entry(*line);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(verify_entry_checksum(*back));
  back->ns = "other";
  EXPECT_FALSE(verify_entry_checksum(*back));

  // The example line of doc/wal-format.md.
  LogEntry doc = e;
  doc.key = "k";
  doc.checksum = compute_entry_checksum(doc);
  EXPECT_EQ(*entry_line(doc), R"({"version":1,"op":"put","ns":"ns","key":"k","value_hash":"abcd","prev_hash":null,)"
                              R"("timestamp":"2023-11-14T22:13:20.500Z","seq":7,"checksum":"crc32:5c4150c4"})");

  // A line written by another writer: members in another order, JSON white space around them, an
  // unknown member, no prev_hash, and a value (which enters the checksum and is written back).
  e.value = Json{{"b", 1}, {"a", nullptr}};
  e.checksum = compute_entry_checksum(e);
  auto other = parse_log_entry(R"( {"seq":7,"note":[1,{"x":2}],"value":{"a":null,"b":1},"key":"k\"1","ns":"ns",)"
                               R"("op":"put","value_hash":"abcd","version":1,"timestamp":"2023-11-14T22:13:20.5Z",)"
                               R"("checksum":")" +
                               e.checksum + "\"}\r\n");
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_FALSE(other->prev_hash);
  EXPECT_EQ(other->value, e.value);
  EXPECT_TRUE(verify_entry_checksum(*other));
  EXPECT_EQ(*entry_line(*other),
            R"({"version":1,"op":"put","ns":"ns","key":"k\"1","value_hash":"abcd","prev_hash":null,)"
            R"("timestamp":"2023-11-14T22:13:20.500Z","seq":7,"value":{"a":null,"b":1},)"
            R"("checksum":")" +
                e.checksum + "\"}");
}

TEST(LogEntryFormat, ReaderRefusesMalformedLines) {
  struct Case {
    std::string line;
    std::string error_part;
  };
  const std::string ok_tail = R"("timestamp":"2023-11-14T22:13:20Z","seq":1,"checksum":"crc32:00000000"})";
  const Case cases[] = {
      {"[1,2]", "expected struct LogEntry"},
      {"\"text\"", "expected struct LogEntry"},
      {R"({"version":1,"op":"put","ns":"a","key":"b","value_hash":"abcd",)" + ok_tail + "x", "trailing characters"},
      {R"({"version":1,"op":"put","ns":"a","ns":"b","key":"b","value_hash":"abcd",)" + ok_tail, "duplicate field `ns`"},
      {R"({"version":1,"op":"put","key":"b","value_hash":"abcd",)" + ok_tail, "missing field `ns`"},
      {R"({"version":"1","op":"put","ns":"a","key":"b","value_hash":"abcd",)" + ok_tail, "invalid type"},
      {R"({"version":4294967296,"op":"put","ns":"a","key":"b","value_hash":"abcd",)" + ok_tail, "expected u32"},
      {R"({"version":1,"op":"put","ns":"a","key":"b","value_hash":"abcd","value":)" + std::string(200, '[') +
           std::string(200, ']') + "," + ok_tail,
       "recursion limit"},
      {R"({"version":1,"op":"put","ns":"a","key":"b")", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_log_entry(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
  }
}

TEST(Wal, AppendsThenReplaysVersionsInOrder) {
  fs::path dir = scratch_dir("roundtrip");
  fs::create_directories(dir);
  auto v1 = make_version(Json{{"a", 1}}, 1700000000, 5);
  auto v2 = make_version(Json{{"a", 2}}, 1700000001, 0, v1.write_id);
  auto del = make_version(Json(nullptr), 1700000002, 0, v2.write_id);
  auto other = make_version(Json{{"a", 1}}, 1700000003);  // same content as v1: one value file
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "ns", "k", v1).ok());
    ASSERT_TRUE(append_entry(wal, "ns", "k", v2).ok());
    ASSERT_TRUE(append_entry(wal, "ns", "k", del).ok());
    ASSERT_TRUE(append_entry(wal, "ns2", "x", other).ok());
    close_log(wal);
  }
  EXPECT_EQ(read_file(dir / "wal" / "metadata.json"), R"({"last_seq":4,"current_segment":1})");
  EXPECT_EQ(read_file(value_file_path(dir / "values", del.distinction_id)), "null");
  EXPECT_EQ(read_file(value_file_path(dir / "values", v1.distinction_id)), R"({"a":1})");
  auto lines = lines_of(read_file(dir / "wal" / "000001.wal"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("prev_hash":null)"), std::string::npos);

  std::string warnings;
  auto restored = replay_all(dir, &warnings);
  EXPECT_EQ(warnings, "");
  ASSERT_EQ(restored.size(), 4u);
  const VersionedValue* want[] = {&v1, &v2, &del, &other};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(restored[i].v.write_id, want[i]->write_id) << i;
    EXPECT_EQ(restored[i].v.previous_version, want[i]->previous_version) << i;
    EXPECT_EQ(restored[i].v.timestamp, want[i]->timestamp) << i;
    EXPECT_EQ(*restored[i].v.value, *want[i]->value) << i;
  }
  EXPECT_EQ(restored[3].ns, "ns2");
  fs::remove_all(dir);
}

// A peer's version keeps the id and clock it was written with, and one that lost to the current
// version comes back in history only; lines without either stay as they always were.
TEST(Wal, ReplicasKeepTheirIdsAndClocksAndLosersStayHistory) {
  fs::path dir = scratch_dir("replicas");
  fs::create_directories(dir);
  auto local = make_version(Json("local"), 1700000000);
  auto replica = make_version(Json("peer"), 1700000001, 0, local.write_id);
  replica.write_id = "merge_" + replica.write_id;  // not derivable from the line's other members
  replica.vector_clock = VectorClock{{{"A", 2}, {"B", 1}}};
  auto loser = make_version(Json("lost"), 1700000000, 5);
  loser.vector_clock = VectorClock{{{"C", 1}}};
  // The bound on a peer's clock is not the log's: a line written before it existed still reads.
  for (size_t i = 0; i <= kMaxClockEntries; ++i) loser.vector_clock.clocks["old-" + std::to_string(i)] = 1;
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "ns", "k", local).ok());
    ASSERT_TRUE(append_entry(wal, "ns", "k", replica).ok());
    auto ticket = wal->reserve("ns", "k", loser, &replica.write_id);
    ASSERT_TRUE(ticket.ok());
    ASSERT_TRUE(runtime::run_sync(wal->complete_async(std::move(*ticket))).ok());
  }
  auto lines = lines_of(read_file(dir / "wal" / "000001.wal"));
  ASSERT_EQ(lines.size(), 3u);
  for (const char* member : {"write_id", "clock", "superseded_by"}) {
    EXPECT_EQ(lines[0].find(member), std::string::npos) << member;
  }
  EXPECT_NE(lines[1].find(R"("write_id":"merge_)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("clock":{"clocks":{"A":2,"B":1}})"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("superseded_by"), std::string::npos);
  EXPECT_EQ(lines[2].find(R"("write_id")"), std::string::npos) << lines[2];  // derivable
  EXPECT_NE(lines[2].find(R"("superseded_by":")" + replica.write_id + "\""), std::string::npos) << lines[2];

  // The new members are checksummed: changing one is damage.
  auto entry = parse_log_entry(lines[1]).value();
  EXPECT_TRUE(verify_entry_checksum(entry));
  entry.clock->clocks["A"] = 3;
  EXPECT_FALSE(verify_entry_checksum(entry));

  std::vector<VersionedValue> current, history;
  std::vector<std::string> later;
  auto r = replay_log(
      dir, [&](const std::string&, const std::string&, VersionedValue v) { current.push_back(std::move(v)); }, {},
      [&](const std::string&, const std::string&, VersionedValue v, const std::string& by) {
        history.push_back(std::move(v));
        later.push_back(by);
        return false;
      });
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].write_id, local.write_id);
  EXPECT_TRUE(current[0].vector_clock.clocks.empty());
  EXPECT_EQ(current[1].write_id, replica.write_id);
  EXPECT_EQ(current[1].vector_clock, replica.vector_clock);
  EXPECT_EQ(current[1].previous_version, local.write_id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].write_id, loser.write_id);
  EXPECT_EQ(history[0].vector_clock, loser.vector_clock);
  EXPECT_EQ(later, std::vector<std::string>{replica.write_id});
  // Without a sink for them, losing versions are passed over.
  EXPECT_EQ(replay_all(dir).size(), 2u);
  fs::remove_all(dir);
}

TEST(Wal, RotatesOnlyWhenSegmentIsStrictlyLarger) {
  for (uint64_t size : {kSegmentRotateBytes, kSegmentRotateBytes + 1}) {
    fs::path dir = scratch_dir("rotate");
    fs::create_directories(dir / "wal");
    write_file(dir / "wal" / "000001.wal", std::string(size - 1, ' ') + "\n");
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "n", "k", make_version(1, 100)).ok());
    bool rotated = size > kSegmentRotateBytes;
    close_log(wal);
    EXPECT_EQ(fs::exists(dir / "wal" / "000002.wal"), rotated) << size;
    EXPECT_EQ(read_file(dir / "wal" / "metadata.json"),
              rotated ? R"({"last_seq":1,"current_segment":2})" : R"({"last_seq":1,"current_segment":1})");
    fs::remove_all(dir);
  }
}

TEST(Wal, BatchGoesWholeIntoTheNextSegmentWhenItWouldOverflow) {
  fs::path dir = scratch_dir("batch");
  fs::create_directories(dir / "wal");
  write_file(dir / "wal" / "000001.wal", std::string(kSegmentRotateBytes - 10, ' ') + "\n");
  auto a = make_version("a", 1), b = make_version("b", 2);
  std::vector<BatchEntry> batch = {{"n", "a", &a}, {"n", "b", &b}};
  auto wal = WriteAheadLog::open(dir, nullptr);
  ASSERT_TRUE(append_batch(wal, {}).ok());
  ASSERT_TRUE(append_batch(wal, batch).ok());
  EXPECT_EQ(lines_of(read_file(dir / "wal" / "000002.wal")).size(), 2u);
  EXPECT_EQ(wal->position().last_seq, 2u);
  fs::remove_all(dir);
}

TEST(Wal, MetadataIsOnlyAHint) {
  fs::path dir = scratch_dir("hint");
  fs::create_directories(dir);
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_entry(wal, "n", "k", make_version(i, 100 + i)).ok());
  }
  // Segment 3 is the newest on disk although the (stale) hint names segment 1.
  fs::rename(dir / "wal" / "000001.wal", dir / "wal" / "000003.wal");
  write_file(dir / "wal" / "metadata.json", R"({"last_seq":1,"current_segment":1})");
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    EXPECT_EQ(wal->position().last_seq, 3u);
    EXPECT_EQ(wal->position().current_segment, 3u);
  }
  fs::remove(dir / "wal" / "metadata.json");
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "n", "k", make_version(9, 200)).ok());
    close_log(wal);
  }
  EXPECT_FALSE(fs::exists(dir / "wal" / "000001.wal"));
  auto restored = replay_all(dir);
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_EQ(*restored.back().v.value, Json(9));
  EXPECT_EQ(read_file(dir / "wal" / "metadata.json"), R"({"last_seq":4,"current_segment":3})");
  // The hint is rewritten in place: a longer stale text must not leave its tail behind.
  write_file(dir / "wal" / "metadata.json", R"({"last_seq":1,"current_segment":1,"note":"stale"})");
  auto wal = WriteAheadLog::open(dir, nullptr);
  ASSERT_TRUE(append_entry(wal, "n", "k", make_version(10, 300)).ok());
  close_log(wal);
  EXPECT_EQ(read_file(dir / "wal" / "metadata.json"), R"({"last_seq":5,"current_segment":3})");
  fs::remove_all(dir);
}

// A FIFO planted as the hint is neither read nor written into (either would block for good): the
// hint is passed over, replaced by a regular file, and appends go on.
TEST(Wal, AFifoUnderTheHintsNameNeverBlocksAnAppend) {
  fs::path dir = scratch_dir("fifo-log");
  fs::create_directories(dir / "wal");
  ASSERT_EQ(::mkfifo((dir / "wal" / "metadata.json").c_str(), 0600), 0);
  ASSERT_TRUE(append_and_close(dir, "n", "k", make_version(1, 100)).ok());
  EXPECT_EQ(replay_all(dir).size(), 1u);
  EXPECT_EQ(read_file(dir / "wal" / "metadata.json"), R"({"last_seq":1,"current_segment":1})");
  fs::remove_all(dir);
}

// A segment's name that holds anything but a regular file holds no log: a rotation (or an opening
// whose hint names it) moves past it to the next number, the hint following, and leaves it as it
// is; replay passes over it with one warning, unread, and keeps segment order.
TEST(Wal, AppendsAndReplayPassOverWhatIsNoSegment) {
  fs::path dir = scratch_dir("planted-segment");
  const fs::path wal = dir / "wal", outside = dir.string() + "-outside";
  fs::create_directories(wal);
  write_file(wal / "000001.wal", std::string(kSegmentRotateBytes, ' ') + "\n");
  // Under the last number it neither draws appends nor uses the numbers up.
  fs::create_directories(wal / "4294967295.wal");
  {
    // Planted once the log is open, so the rotation out of the full segment 1 is what meets them.
    auto log = WriteAheadLog::open(dir, nullptr);
    ASSERT_EQ(::mkfifo((wal / "000002.wal").c_str(), 0600), 0);
    write_file(outside, "someone's");
    fs::create_symlink(outside, wal / "000003.wal");
    ASSERT_TRUE(append_entry(log, "n", "k", make_version(1, 100)).ok());
    EXPECT_EQ(log->position().current_segment, 4u);
    close_log(log);
  }
  EXPECT_EQ(read_file(wal / "metadata.json"), R"({"last_seq":1,"current_segment":4})");
  // Reopened: the newest segment that holds an entry gives the numbering, and appends stay there.
  ASSERT_TRUE(append_and_close(dir, "n", "k", make_version(2, 200)).ok());
  auto lines = lines_of(read_file(wal / "000004.wal"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_log_entry(lines[1])->seq, 2u);
  EXPECT_EQ(fs::symlink_status(wal / "000002.wal").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(wal / "000003.wal"));
  EXPECT_EQ(read_file(outside), "someone's");

  std::string warnings;
  auto restored = replay_all(dir, &warnings);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(*restored[1].v.value, Json(2));
  EXPECT_EQ(warnings, "Warning: Segment skipped: a FIFO stands under its name, not a regular file file=" +
                          (wal / "000002.wal").string() +
                          "\nWarning: Segment skipped: a symbolic link stands under its name, not a regular file "
                          "file=" +
                          (wal / "000003.wal").string() +
                          "\nWarning: Segment skipped: a directory stands under its name, not a regular file file=" +
                          (wal / "4294967295.wal").string() + "\n");
  fs::remove_all(dir);
  fs::remove(outside);
}

// Sequence numbers never start again lower than the log's last whole entry, whatever the hint says,
// and the hint runs ahead of the log only as far as the log bears out.
TEST(Wal, HintNeverSendsSequenceNumbersBackNorFarAhead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& wal)> change;
    uint32_t segment;
    uint64_t last_seq = 3;
  };
  const Case cases[] = {
      {"hint names the next segment (a rotation cut short)",
       [](const fs::path& w) { write_file(w / "metadata.json", R"({"last_seq":4,"current_segment":2})"); }, 2, 4},
      {"newest segment empty, hint lost",
       [](const fs::path& w) {
         write_file(w / "000002.wal", "");
         fs::remove(w / "metadata.json");
       },
       2},
      {"newest segment holds only a torn line",
       [](const fs::path& w) {
         write_file(w / "000002.wal", R"({"version":1,"op":"pu)");
         write_file(w / "metadata.json", R"({"last_seq":0,"current_segment":2})");
       },
       2},
      {"hint names the last sequence number there is",
       [](const fs::path& w) {
         write_file(w / "metadata.json", R"({"last_seq":18446744073709551615,"current_segment":1})");
       },
       1, 4},
      {"hint names the last segment number but one",
       [](const fs::path& w) { write_file(w / "metadata.json", R"({"last_seq":3,"current_segment":4294967294})"); }, 2},
      {"hint names a segment far past the newest",
       [](const fs::path& w) { write_file(w / "metadata.json", R"({"last_seq":1,"current_segment":5})"); }, 2},
  };
  for (const auto& c : cases) {
    fs::path dir = scratch_dir("hint_seq");
    fs::create_directories(dir);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_and_close(dir, "n", "k", make_version(i, 100 + i)).ok());
    c.change(dir / "wal");
    auto wal = WriteAheadLog::open(dir, nullptr);
    EXPECT_EQ(wal->position().last_seq, c.last_seq) << c.name;
    EXPECT_EQ(wal->position().current_segment, c.segment) << c.name;
    ASSERT_TRUE(append_entry(wal, "n", "k", make_version(9, 200)).ok()) << c.name;
    auto lines = lines_of(read_file(dir / "wal" / segment_file_name(c.segment)));
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(parse_log_entry(lines.back())->seq, c.last_seq + 1) << c.name;
    fs::remove_all(dir);
  }
}

// Files that no durable line names do not outlive the write that made them: a failed append removes
// the value files it created (a file an earlier line names stays), and the opening removes the
// temporaries of writers that crashed.
TEST(Wal, NoFileOutlivesTheFailedWriteOrCrashedWriterThatLeftIt) {
  fs::path dir = scratch_dir("leftover");
  fs::create_directories(dir);
  auto kept = make_version(Json{{"kept", 1}}, 100);
  auto lost = make_version(Json{{"lost", 1}}, 101);
  ASSERT_TRUE(append_and_close(dir, "n", "a", kept).ok());
  // The last segment number, full: the log is sent there and can go no further.
  const fs::path last = dir / "wal" / "4294967295.wal";
  write_file(last, "");
  fs::resize_file(last, kSegmentRotateBytes + 1);  // sparse: nothing is written
  const BatchEntry batch[] = {{"n", "a", &kept}, {"n", "b", &lost}};
  auto failed = append_batch_and_close(dir, batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Failed to open WAL: segment numbers exhausted");
  EXPECT_TRUE(fs::exists(value_file_path(dir / "values", kept.distinction_id)));
  EXPECT_FALSE(fs::exists(value_file_path(dir / "values", lost.distinction_id)));

  const fs::path stale = value_file_path(dir / "values", lost.distinction_id).concat(".tmp");
  write_file(stale, "{\"lo");
  const fs::path stale_fifo = value_file_path(dir / "values", kept.distinction_id).concat(".tmp");
  ASSERT_EQ(::mkfifo(stale_fifo.c_str(), 0600), 0);
  write_file(dir / "wal" / "metadata.tmp", "{");
  auto wal = WriteAheadLog::open(dir, nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale_fifo)));
  EXPECT_FALSE(fs::exists(dir / "wal" / "metadata.tmp"));
  EXPECT_TRUE(fs::exists(value_file_path(dir / "values", kept.distinction_id)));
  close_log(wal);
  fs::remove_all(dir);
}

TEST(Replay, DamagedInputIsWarnedAboutAndSkipped) {
  fs::path dir = scratch_dir("damaged");
  fs::create_directories(dir);
  auto good1 = make_version("one", 1), good2 = make_version("two", 2), good3 = make_version("three", 3);
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "n", "a", good1).ok());
  }
  fs::path seg = dir / "wal" / "000001.wal";
  std::string first = read_file(seg);
  // Another entry whose namespace was changed after writing: the checksum no longer matches.
  LogEntry forged;
  forged.ns = "n";
  forged.key = "b";
  forged.value_hash = good1.distinction_id;
  forged.seq = 42;
  forged.checksum = compute_entry_checksum(forged);
  forged.ns = "changed";
  // An entry with a valid checksum whose hash would climb out of the values directory.
  LogEntry escaping;
  escaping.ns = "n";
  escaping.key = "c";
  escaping.value_hash = "../../../etc/passwd";
  escaping.seq = 43;
  escaping.checksum = compute_entry_checksum(escaping);
  write_file(seg, first + "\r\n   \n" + "garbage line\n" + *entry_line(forged) + "\n" + *entry_line(escaping) + "\n" +
                      std::string("\xff\xfe\n") + R"({"version":1,"op":"put")");  // torn tail
  {
    // The next appends must not be glued to the torn fragment.
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "n", "d", good2).ok());
    ASSERT_TRUE(append_entry(wal, "n", "e", good3).ok());
  }
  std::string warnings;
  auto restored = replay_all(dir, &warnings);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].key, "a");
  EXPECT_EQ(restored[1].key, "d");
  EXPECT_EQ(restored[2].key, "e");
  auto w = lines_of(warnings);
  ASSERT_EQ(w.size(), 5u) << warnings;
  // Each names the segment and the line (counted from 1, blank lines included).
  const std::string at = " file=" + seg.string() + " line=";
  EXPECT_EQ(w[0].rfind("Warning: Failed to parse WAL entry: ", 0), 0u) << w[0];
  EXPECT_TRUE(w[0].ends_with(at + "4")) << w[0];
  EXPECT_EQ(w[1], "Warning: Checksum mismatch for entry seq=42, possible corruption" + at + "5");
  EXPECT_EQ(w[2], "Warning: Value not found for hash ../../../etc/passwd" + at + "6");
  EXPECT_EQ(w[3], "Warning: Failed to parse WAL entry: stream did not contain valid UTF-8" + at + "7");
  EXPECT_EQ(w[4].rfind("Warning: Failed to parse WAL entry: ", 0), 0u) << w[4];
  EXPECT_TRUE(w[4].ends_with(at + "8")) << w[4];
  fs::remove_all(dir);
}

TEST(Replay, SegmentsInNumericOrderAndMissingValueFiles) {
  fs::path dir = scratch_dir("order");
  fs::create_directories(dir);
  auto older = make_version("older", 1), newer = make_version("newer", 2);
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    ASSERT_TRUE(append_entry(wal, "n", "k", older).ok());
    ASSERT_TRUE(append_entry(wal, "n", "k", newer).ok());
  }
  auto lines = lines_of(read_file(dir / "wal" / "000001.wal"));
  fs::remove(dir / "wal" / "000001.wal");
  write_file(dir / "wal" / "999999.wal", lines[0] + "\n");
  write_file(dir / "wal" / "1000000.wal", lines[1] + "\n");
  // 999999.wal now holds the older entry and 1000000.wal the newer: numeric order must win.
  auto restored = replay_all(dir);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(*restored[0].v.value, Json("older"));
  EXPECT_EQ(*restored[1].v.value, Json("newer"));

  fs::remove(value_file_path(dir / "values", newer.distinction_id));
  std::string warnings;
  restored = replay_all(dir, &warnings);
  EXPECT_EQ(restored.size(), 1u);
  EXPECT_EQ(warnings, "Warning: Value not found for hash " + newer.distinction_id +
                          " file=" + (dir / "wal" / "1000000.wal").string() + " line=1\n");
  fs::remove_all(dir);
}

// A value file that is empty, not JSON, or whose content no longer folds to its name is damage
// like a missing one: a warning naming the file, and its entries are skipped.
TEST(Replay, DamagedValueFilesAreWarnedAboutAndTheirEntriesSkipped) {
  fs::path dir = scratch_dir("damaged-values");
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"empty", ""}, {"garbage", "\x01\x02{oops"}, {"edited", R"("a value that was never written")"}};
  auto intact = make_version("intact", 100);
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    int second = 1;
    for (const auto& [key, content] : damage) {
      auto v = make_version(Json(key), second++);
      ASSERT_TRUE(append_entry(wal, "n", key, v).ok());
      write_file(value_file_path(dir / "values", v.distinction_id), content);
    }
    ASSERT_TRUE(append_entry(wal, "n", "intact", intact).ok());
  }
  std::vector<std::string> restored;
  StderrCapture capture;
  auto r = replay_log(
      dir, [&](const std::string&, const std::string& key, VersionedValue) { restored.push_back(key); }, &hash_of);
  auto w = lines_of(capture.finish());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(restored, std::vector<std::string>{"intact"});
  ASSERT_EQ(w.size(), damage.size());
  int second = 1;
  for (size_t i = 0; i < damage.size(); ++i) {
    const auto path = value_file_path(dir / "values", make_version(Json(damage[i].first), second++).distinction_id);
    EXPECT_EQ(w[i].rfind("Warning: Value file " + path.string() + " is damaged: ", 0), 0u) << w[i];
    EXPECT_NE(w[i].find("; entry seq=" + std::to_string(i + 1) +
                        " skipped file=" + (dir / "wal" / "000001.wal").string() + " line=" + std::to_string(i + 1)),
              std::string::npos)
        << w[i];
  }
  fs::remove_all(dir);
}

// A key's restored versions are linked in log order, whatever was skipped between them, so the
// history of the restored store reaches every one of them; the first restored follows none, whether
// the version its line names was skipped or has no line at all.
TEST(Replay, AVersionWhosePredecessorWasSkippedFollowsTheLastRestoredOne) {
  struct Case {
    const char* name;
    std::string skipped;                               // the value whose file is removed
    bool a_logged;                                     // a has a line
    std::vector<std::optional<std::string>> previous;  // of each version restored, by value
  };
  auto a = make_version("a", 1);
  auto b = make_version("b", 2, 0, a.write_id);
  auto c = make_version("c", 3, 0, b.write_id);
  auto d = make_version("d", 4, 0, c.write_id);
  const Case cases[] = {
      {"b skipped: c follows a", "b", true, {std::nullopt, a.write_id, c.write_id}},
      {"a skipped: b follows none", "a", true, {std::nullopt, b.write_id, c.write_id}},
      {"a never logged: b follows none", "", false, {std::nullopt, b.write_id, c.write_id}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fs::path dir = scratch_dir("relink");
    fs::create_directories(dir);
    {
      auto wal = WriteAheadLog::open(dir, nullptr);
      for (const auto* v : {&a, &b, &c, &d}) {
        if (v == &a && !t.a_logged) continue;
        ASSERT_TRUE(append_entry(wal, "n", "k", *v).ok());
      }
    }
    if (!t.skipped.empty()) fs::remove(value_file_path(dir / "values", make_version(t.skipped, 0).distinction_id));
    std::string warnings;
    auto restored = replay_all(dir, &warnings);
    ASSERT_EQ(restored.size(), t.previous.size()) << warnings;
    for (size_t i = 0; i < restored.size(); ++i) EXPECT_EQ(restored[i].v.previous_version, t.previous[i]) << i;
    fs::remove_all(dir);
  }
}

// A long run of garbage gives 100 warnings for its segment, then one line with the count of the rest.
TEST(Replay, WarningsOfOneSegmentStopAfterAHundredWithACount) {
  fs::path dir = scratch_dir("flood");
  fs::create_directories(dir / "wal");
  std::string garbage;
  for (int i = 0; i < 250; ++i) garbage += "garbage " + std::to_string(i) + "\n";
  write_file(dir / "wal" / "000001.wal", garbage);
  write_file(dir / "wal" / "000002.wal", "garbage\n");
  std::string warnings;
  replay_all(dir, &warnings);
  auto w = lines_of(warnings);
  ASSERT_EQ(w.size(), 102u);
  EXPECT_EQ(w[99].rfind("Warning: Failed to parse WAL entry: ", 0), 0u);
  EXPECT_EQ(w[100], "Warning: 150 more warnings for segment 000001.wal not shown file=" +
                        (dir / "wal" / "000001.wal").string());
  EXPECT_EQ(w[101].rfind("Warning: Failed to parse WAL entry: ", 0), 0u);
  fs::remove_all(dir);
}

TEST(Failures, ReportedWithTheirTexts) {
  // Tests run as root, so a regular file stands where a directory should be.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    bool at_append;
    std::string error_prefix;
  };
  auto v = make_version(Json{{"x", 1}}, 10);
  const std::string kRead = "Storage error: Failed to read value: ";
  const Case cases[] = {
      // A link there is followed and never cleared: one that leads nowhere fails every write.
      {"wal leads nowhere", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "wal"); }, true,
       "Storage error: Failed to create WAL dir: "},
      {"values leads nowhere", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "values"); }, true,
       "Storage error: Failed to create value dir: "},
      {"value file is larger than any value",  // sparse: nothing is written
       [&](const fs::path& d) {
         fs::resize_file(value_file_path(d / "values", v.distinction_id), (uint64_t{1} << 30) + 1);
       },
       false, kRead},
  };
  for (const auto& c : cases) {
    fs::path dir = scratch_dir("fail");
    fs::create_directories(dir);
    if (c.at_append) {
      c.damage(dir);
      auto r = append_and_close(dir, "n", "k", v);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().display();
    } else {
      ASSERT_TRUE(append_and_close(dir, "n", "k", v).ok());
      c.damage(dir);
      auto r = replay_log(dir, [](const std::string&, const std::string&, VersionedValue) {}, {});
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().display();
    }
    fs::remove_all(dir);
  }
}

TEST(GroupCommit, ConcurrentAppendsKeepEachWritersOrderAndUniqueSequence) {
  fs::path dir = scratch_dir("group");
  fs::create_directories(dir);
  constexpr int kThreads = 16, kEach = 100;
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!append_entry(wal, "n", "w" + std::to_string(t), make_version(Json{t, i}, 1000 + i)).ok()) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wal->position().last_seq, uint64_t{kThreads * kEach});
  }
  auto restored = replay_all(dir);
  ASSERT_EQ(restored.size(), size_t{kThreads * kEach});
  std::map<std::string, int> next;
  for (const auto& r : restored) EXPECT_EQ((*r.v.value)[1].get<int>(), next[r.key]++) << r.key;
  // Sequence numbers in the file are 1..N in file order.
  auto lines = lines_of(read_file(dir / "wal" / "000001.wal"));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(parse_log_entry(lines[i])->seq, i + 1);
  fs::remove_all(dir);
}

TEST(GroupCommit, ReservationFixesLogOrderAndDroppedTicketsLeaveNoLine) {
  fs::path dir = scratch_dir("reserve");
  fs::create_directories(dir);
  auto wal = WriteAheadLog::open(dir, nullptr);
  auto first = make_version("first", 1), second = make_version("second", 2), gone = make_version("gone", 3);
  auto t1 = wal->reserve("n", "k", first);
  auto t2 = wal->reserve("n", "k", second);
  { auto t3 = wal->reserve("n", "x", gone); }  // dropped without completion
  ASSERT_TRUE(t1.ok() && t2.ok());
  // The later reservation completes first; its line must still follow the earlier one.
  std::thread later([&] { EXPECT_TRUE(runtime::run_sync(wal->complete_async(std::move(*t2))).ok()); });
  std::this_thread::yield();
  EXPECT_TRUE(runtime::run_sync(wal->complete_async(std::move(*t1))).ok());
  later.join();
  auto restored = replay_all(dir);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(*restored[0].v.value, Json("first"));
  EXPECT_EQ(*restored[1].v.value, Json("second"));
  fs::remove_all(dir);
}

// A write whose value could not be stored leaves no line, so the writes that followed it name
// what it followed instead: no line names a write the log does not hold.
TEST(GroupCommit, AWriteAfterAnUnloggedOneFollowsWhatThatOneFollowed) {
  fs::path dir = scratch_dir("relink");
  fs::create_directories(dir);
  auto wal = WriteAheadLog::open(dir, nullptr);
  auto first = make_version("first", 1);
  auto lost = make_version("lost", 2, 0, first.write_id);
  lost.distinction_id = "NOT-HEX";  // refused by the value store, after the reservation
  lost.write_id = make_write_id(lost.distinction_id, lost.timestamp);
  auto lost_too = make_version("lost too", 3, 0, lost.write_id);
  lost_too.distinction_id = "ALSO-NOT-HEX";
  lost_too.write_id = make_write_id(lost_too.distinction_id, lost_too.timestamp);
  auto next = make_version("next", 4, 0, lost_too.write_id);
  auto last = make_version("last", 5, 0, next.write_id);
  ASSERT_TRUE(append_entry(wal, "n", "k", first).ok());
  // Reserved in store order before any completes, as concurrent puts of one key are.
  auto t_lost = wal->reserve("n", "k", lost);
  BatchEntry batch[] = {{"n", "k", &lost_too}, {"n", "other", &first}};
  auto t_lost_too = wal->reserve_batch(batch);
  auto t_next = wal->reserve("n", "k", next);
  auto t_last = wal->reserve("n", "k", last);
  ASSERT_TRUE(t_lost.ok() && t_lost_too.ok() && t_next.ok() && t_last.ok());
  EXPECT_FALSE(runtime::run_sync(wal->complete_async(std::move(*t_lost))).ok());
  EXPECT_FALSE(runtime::run_sync(wal->complete_async(std::move(*t_lost_too))).ok());
  EXPECT_TRUE(runtime::run_sync(wal->complete_async(std::move(*t_next))).ok());
  EXPECT_TRUE(runtime::run_sync(wal->complete_async(std::move(*t_last))).ok());

  std::string warnings;
  auto restored = replay_all(dir, &warnings);
  EXPECT_EQ(warnings, "");
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[1].v.previous_version, first.write_id);
  EXPECT_EQ(restored[2].v.previous_version, next.write_id);
  auto lines = lines_of(read_file(dir / "wal" / "000001.wal"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse_log_entry(lines[1])->prev_hash, first.write_id);
  fs::remove_all(dir);
}

// The child appends from four writers and acknowledges each append once it is durable.
[[noreturn]] void crash_child(const char* dir, int ack_fd) {
  auto wal = WriteAheadLog::open(dir, nullptr);
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (uint32_t i = 0;; ++i) {
        if (!append_entry(wal, "n", "w" + std::to_string(t), make_version(Json{t, i}, 1000 + i)).ok()) ::_exit(3);
        acknowledge(ack_fd, t, i);
      }
    });
  }
  for (auto& w : writers) w.join();
  ::_exit(0);
}

const bool kCrashChild = register_crash_child("wal_appends", crash_child);

TEST(CrashSafety, EveryAcknowledgedAppendSurvivesSigkill) {
  fs::path dir = scratch_dir("crash");
  fs::create_directories(dir);
  auto report = crash_after_acks("wal_appends", dir, 400);
  ASSERT_EQ(report.error, "");

  std::string warnings;
  auto restored = replay_all(dir, &warnings);
  // A line is written only once its value file is durable, so none names a missing value.
  EXPECT_EQ(warnings.find("Value not found"), std::string::npos) << warnings;
  std::map<std::string, int> next;
  for (const auto& r : restored) EXPECT_EQ((*r.v.value)[1].get<int>(), next[r.key]++) << r.key;
  for (const auto& [writer, last] : report.last_acked) {
    EXPECT_GT(next["w" + std::to_string(writer)], static_cast<int>(last)) << writer;
  }
  // The log stays appendable after the crash.
  ASSERT_TRUE(append_and_close(dir, "n", "after", make_version("after", 5)).ok());
  EXPECT_EQ(replay_all(dir).back().key, "after");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vessik::persistence
