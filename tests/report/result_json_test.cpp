// The result's JSON: each fact where the schema puts it, null where the run
// did not get that far, and any text (a DOS name, a note) written as valid
// JSON on one line.
#include "report/result_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>

#include "report/json_text.h"
#include "report/sha256.h"

namespace tavo {
namespace {

// A finished download that the other tests start from. The 20612 bytes are 12 fixed ones and 20
// blocks of 1030, which is what 20000 bytes of image take.
RunResult rom27Download() {
  RunResult r;
  r.parsed = true;
  r.command = kDownload;
  r.imageName = "ROM27.bin";
  r.imagePath = "roms/rom27.bin";
  r.imageSize = 20000;
  // This is the digest of no bytes, not of a 20000-byte image. The JSON tests check that a digest
  // is carried through as hex, not that it belongs to the image.
  r.imageSha256 = sha256(std::span<const uint8_t>());
  r.epromType = 5;
  r.com = 2;
  r.bytesSent = 20612;
  // The two times are chosen to show rounding to the nearest microsecond: 2051730400 ns goes down
  // to 2051730, while 2119225600 ns goes up to 2119226. Cutting off the remainder would give
  // 2119225 for the second.
  r.lineNs = 2'051'730'400;
  r.wallNs = 2'119'225'600;
  r.completed = true;
  r.settingsWritten = true;
  return r;
}

ResultContext simOnCom2() {
  ResultContext c;
  c.arguments = {"ROM27", "/27256", "/2"};
  c.wiring = "sim:report.json";
  c.lineKind = WiringKind::Simulator;
  return c;
}

TEST(ResultJson, ADownloadWhole) {
  const nlohmann::json json = resultJson(rom27Download(), simOnCom2());
  const nlohmann::json expected = {
      {"version", std::string(programVersion())},
      {"arguments", {"ROM27", "/27256", "/2"}},
      {"job", "download"},
      {"image",
       {{"name", "ROM27.bin"},
        {"path", "roms/rom27.bin"},
        {"size", 20000},
        {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"eprom", "27256"},
      {"mode", "normal"},
      {"port", {{"com", 2}, {"wiring", "sim:report.json"}, {"kind", "simulator"}}},
      {"bytes_sent", 20612},
      {"line_us", 2051730},
      {"wall_us", 2119226},
      {"exit_status", 0},
      {"completed", true},
      {"error", nullptr},
      {"message", nullptr},
      {"notes", nlohmann::json::array()},
      {"settings_written", true},
  };
  // The whole objects are compared, so a field too many fails as surely as a wrong or absent one.
  EXPECT_EQ(json, expected) << json.dump(2);
}

// One change from the download each, and the fields it moves.
struct Change {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(RunResult&, ResultContext&);
  // Each value here replaces the whole top-level field. A change inside "port" or "error"
  // therefore has to spell out the complete object, not just the member that moved.
  nlohmann::json expected;  // the fields that differ from the download's
};

// Some entries set one fact and expect several fields to follow. Type 7 alone gives both "27010"
// and the mode "two banks", and type 0 makes both null, since the mode is worked out from the type
// and the mirror flag together.
const Change kChanges[] = {
    {"an error",
     [](RunResult& r, ResultContext&) {
       r.error = ErrorCode::NotConnected;
       r.message = "Error: emulator not connected to defined serial port";
       r.status = 1;
       r.completed = false;
       r.settingsWritten = false;
     },
     {{"error", {{"code", 6}, {"message", "Error: emulator not connected to defined serial port"}}},
      {"message", "Error: emulator not connected to defined serial port"},
      {"exit_status", 1},
      {"completed", false},
      {"settings_written", false}}},
    {"a refused command line",
     [](RunResult& r, ResultContext&) { r.parsed = false; },
     {{"job", nullptr},
      {"image", nullptr},
      {"eprom", nullptr},
      {"mode", nullptr},
      {"port", nullptr}}},
    {"the text alone",
     [](RunResult& r, ResultContext&) {
       // With parsed false as well, the job is still "text" and not null: textOnly decides the job
       // before parsed does. The other fields taken from the command line stay null.
       r.textOnly = true;
       r.parsed = false;
     },
     {{"job", "text"},
      {"image", nullptr},
      {"eprom", nullptr},
      {"mode", nullptr},
      {"port", nullptr}}},
    {"a command",
     [](RunResult& r, ResultContext&) {
       r.command = kClearEmulator;
       // A command reads no image for a download, so it has no digest. The table does not list
       // this; the test's loop sets "sha256" to null for it.
       r.imageSha256.reset();
     },
     {{"job", "clear emulator"}}},
    {"mirror mode",
     [](RunResult& r, ResultContext&) { r.mirrorMode = true; },
     {{"mode", "mirror"}}},
    {"two banks",
     [](RunResult& r, ResultContext&) { r.epromType = 7; },
     {{"mode", "two banks"}, {"eprom", "27010"}}},
    {"no type",
     [](RunResult& r, ResultContext&) { r.epromType = 0; },
     {{"mode", nullptr}, {"eprom", nullptr}}},
    {"no port", [](RunResult& r, ResultContext&) { r.com = 0; }, {{"port", nullptr}}},
    {"a wiring that cannot be read",
     [](RunResult&, ResultContext& c) {
       c.wiring = "bogus:x";
       // The wiring's text is still written as given when its kind is unknown; only "kind" turns
       // null.
       c.lineKind.reset();
     },
     {{"port", {{"com", 2}, {"wiring", "bogus:x"}, {"kind", nullptr}}}}},
    {"a network line",
     [](RunResult&, ResultContext& c) {
       c.wiring = "rfc2217://[::1]:2217";
       c.lineKind = WiringKind::Rfc2217;
     },
     {{"port", {{"com", 2}, {"wiring", "rfc2217://[::1]:2217"}, {"kind", "rfc2217"}}}}},
    {"a USB line by its identity",
     [](RunResult&, ResultContext& c) {
       c.wiring = "usb:0403:6001:A10K1B2C";
       c.lineKind = WiringKind::Usb;
     },
     {{"port", {{"com", 2}, {"wiring", "usb:0403:6001:A10K1B2C"}, {"kind", "usb"}}}}},
    {"a message of more lines",
     [](RunResult& r, ResultContext&) { r.message = "one\ntwo"; },
     {{"message", "one\ntwo"}}},
    {"notes",
     [](RunResult&, ResultContext& c) {
       c.notes = {"first", "second"};
     },
     {{"notes", {"first", "second"}}}},
    {"a stopped run",
     [](RunResult& r, ResultContext&) {
       r.exit = RunExit::Interrupted;
       r.status = 130;
       r.completed = false;
       r.settingsWritten = false;
     },
     {{"exit_status", 130}, {"completed", false}, {"settings_written", false}}},
};

TEST(ResultJson, EachFactMovesItsOwnFields) {
  const nlohmann::json base = resultJson(rom27Download(), simOnCom2());
  for (const Change& c : kChanges) {
    RunResult result = rom27Download();
    ResultContext context = simOnCom2();
    c.change(result, context);
    // The expectation starts from the real output for the unchanged download, so any field that
    // moves without being listed fails. Whether that starting point is itself right is checked by
    // ADownloadWhole.
    nlohmann::json expected = base;
    for (const auto& [key, value] : c.expected.items()) expected[key] = value;
    // The digest sits one level down, where replacing top-level fields cannot reach it alone. The
    // is_object() check matters because indexing a null value by key would turn it into an object.
    if (!result.imageSha256 && expected["image"].is_object()) expected["image"]["sha256"] = nullptr;
    EXPECT_EQ(resultJson(result, context), expected) << c.what;
  }
}

// A name saved by a DOS tool in its code page, and control bytes: one line of
// valid JSON all the same.
TEST(ResultJson, AnyTextIsOneLineOfValidJson) {
  RunResult result = rom27Download();
  // The byte 0x8E is not valid UTF-8 by itself, and 0x01 is a control character that JSON allows
  // only in escaped form. One name thus tests both kinds of trouble.
  result.imageName = "R\x8eM\x01.bin";
  ResultContext context = simOnCom2();
  context.notes = {"line\nbreak"};
  const std::string line = resultLine(result, context);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline found must be the last character, so the one inside the note has to be
  // escaped in the text.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const nlohmann::json back = nlohmann::json::parse(line);
  // The invalid byte comes back as U+FFFD, whose UTF-8 form is EF BF BD. The control byte and the
  // note's newline come back unchanged.
  EXPECT_EQ(back["image"]["name"], "R\xEF\xBF\xBDM\x01.bin");
  EXPECT_EQ(back["notes"][0], "line\nbreak");
}

// The object's fields are the schema's, every one required.
TEST(ResultJson, TheFieldsAreTheSchemas) {
  // TAVO_SOURCE_DIR is a string literal set by the build and joined to the path at compile time,
  // so the test finds the schema from any working directory.
  std::ifstream in(TAVO_SOURCE_DIR "/doc/tavo-result.schema.json");
  ASSERT_TRUE(in) << "doc/tavo-result.schema.json cannot be read";
  const nlohmann::json schema =
      nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  std::set<std::string> properties;
  for (const auto& [key, value] : schema["properties"].items()) properties.insert(key);
  const std::set<std::string> required(schema["required"].begin(), schema["required"].end());
  std::set<std::string> written;
  // Default values stand for a run that got nowhere. Even then each field must be present, holding
  // null where there is nothing to say, or the comparison with the required names fails.
  const nlohmann::json json = resultJson(RunResult{}, ResultContext{});
  for (const auto& [key, value] : json.items()) {
    written.insert(key);
  }
  EXPECT_EQ(written, properties);
  // Matching both sets means the schema has no optional property: a field added to the writer must
  // be added to "properties" and to "required" as well.
  EXPECT_EQ(written, required);
  EXPECT_EQ(schema["additionalProperties"], false);
}

}  // namespace
}  // namespace tavo
