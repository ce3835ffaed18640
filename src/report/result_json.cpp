/*
 * Builds the JSON object that reports one run, from its RunResult and the context the caller adds,
 * and turns it into a line of text. resultJson fills the same top-level keys for each run and
 * writes null where a value does not apply, so a script can read a key without testing for it
 * first. The small helpers each return one such value or null.
 */
#include "report/result_json.h"

#include <array>
#include <string_view>

#include "report/json_text.h"
#include "report/sha256.h"

namespace tavo {

namespace {

// Indexed by the EPROM type, so the order must follow the type numbers. The array's size comes
// from kLastEpromType: a raised limit without a new name here leaves an empty string.
constexpr std::array<std::string_view, kLastEpromType + 1> kEpromNames = {
    "", "2716", "2732", "2764", "27128", "27256", "27512", "27010",
};

nlohmann::json jobOf(const RunResult& result) {
  // Tested before `parsed`, so a text-only run is named even when no command was parsed.
  if (result.textOnly) return "text";
  if (!result.parsed) return nullptr;
  switch (result.command) {
    case kDownload:
      return "download";
    case kResetPulse:
      return "reset pulse";
    case kDisableTarget:
      return "disable target";
    case kEnableTarget:
      return "enable target";
    case kClearEmulator:
      return "clear emulator";
    case kHelp:
      return "help";
    default:
      return nullptr;
  }
}

nlohmann::json modeOf(const RunResult& result) {
  const auto mode = result.mode();
  if (!mode) return nullptr;
  switch (*mode) {
    case DownloadMode::Normal:
      return "normal";
    case DownloadMode::Mirror:
      return "mirror";
    case DownloadMode::TwoBanks:
      return "two banks";
  }
  return nullptr;
}

nlohmann::json imageOf(const RunResult& result) {
  if (!result.parsed) return nullptr;
  nlohmann::json image = nlohmann::json::object();
  image["name"] = result.imageName;
  image["path"] = result.imagePath;
  image["size"] = result.imageSize;
  image["sha256"] = result.imageSha256 ? nlohmann::json(hexText(*result.imageSha256)) : nullptr;
  return image;
}

nlohmann::json portOf(const RunResult& result, const ResultContext& context) {
  if (result.com == 0) return nullptr;
  nlohmann::json port = nlohmann::json::object();
  port["com"] = result.com;
  port["wiring"] = context.wiring;
  port["kind"] = context.lineKind ? nlohmann::json(lineKindName(*context.lineKind)) : nullptr;
  return port;
}

}  // namespace

std::string_view lineKindName(WiringKind kind) {
  switch (kind) {
    case WiringKind::Device:
      return "device";
    case WiringKind::Simulator:
      return "simulator";
    case WiringKind::Rfc2217:
      return "rfc2217";
    case WiringKind::RawTcp:
      return "tcp";
    case WiringKind::Usb:
      return "usb";
  }
  return "device";
}

nlohmann::json resultJson(const RunResult& result, const ResultContext& context) {
  nlohmann::json json = nlohmann::json::object();
  json["version"] = programVersion();
  json["arguments"] = context.arguments;
  json["job"] = jobOf(result);
  json["image"] = imageOf(result);
  // The check comes before the lookup, as the type is used directly as an index into kEpromNames.
  json["eprom"] = result.parsed && isKnownEpromType(result.epromType)
                      ? nlohmann::json(kEpromNames[result.epromType])
                      : nullptr;
  json["mode"] = result.parsed ? modeOf(result) : nullptr;
  json["port"] = result.parsed ? portOf(result, context) : nullptr;
  json["bytes_sent"] = result.bytesSent;
  // Adding 500 rounds to the nearest microsecond: 1,499 ns gives 1 and 1,500 ns gives 2.
  json["line_us"] = (result.lineNs + 500) / 1000;
  json["wall_us"] = (result.wallNs + 500) / 1000;
  json["exit_status"] = result.status;
  json["completed"] = result.completed;
  if (result.error) {
    const std::string_view message = errorMessage(*result.error);
    json["error"] = {{"code", static_cast<int>(*result.error)},
                     {"message", message.substr(0, message.find_first_of("\r\n"))}};
  } else {
    json["error"] = nullptr;
  }
  json["message"] =
      result.message.empty() ? nlohmann::json(nullptr) : nlohmann::json(result.message);
  json["notes"] = context.notes;
  json["settings_written"] = result.settingsWritten;
  return json;
}

std::string resultLine(const RunResult& result, const ResultContext& context) {
  return jsonText(resultJson(result, context)) + "\n";
}

}  // namespace tavo
