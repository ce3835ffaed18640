/*
 * Recognises a command tail that is nothing but a request for help or the version, and supplies
 * the text to answer it. loneRequest classifies the tail, and the caller then fetches usageText or
 * versionText. The usage text is put together from a fixed head, table rows generated from
 * lineKinds(), and a fixed tail, so the wiring table follows the kinds the port code knows. It is
 * built on first use and kept, which lets both text functions hand out views.
 */
#include "cli/usage.h"

#include <array>
#include <cstddef>
#include <string>

#include "port/wiring.h"

namespace tavo {

namespace {

struct Request {
  std::string_view word;
  LoneRequest request;
};

// Compared exactly and with case, unlike the slash options: "--HELP" is not a request.
constexpr std::array<Request, 3> kRequests = {{
    {"--help", LoneRequest::Usage},
    {"-h", LoneRequest::Usage},
    {"--version", LoneRequest::Version},
}};

constexpr std::string_view kUsageHead =
    R"(Usage: tavo [[path\]filename[.ext]] [/type] [/n] [/A] [/R|/D|/E|/F|/?|/H]
       tavo --watch [[path\]filename[.ext]] [/type] [/n] [/A]
       tavo --ports [--json [FILE]] | --help | -h | --version
--json FILE and --timeout SECONDS may stand first in the first two forms.

Loads a ROM image into an EPROM emulator on a serial port. With no arguments
it repeats the last download, which tavo.set remembers; a command alone uses the
port and image that tavo.set remembers.

  filename    the image, raw bytes; or Intel HEX or S-records, placed at their
              addresses modulo the EPROM's size: a file named .hex .ihx .ihex
              .s19 .s28 .s37 .srec .mot, or any file that is records through to
              the end record; .bin is added to a name without a dot; a path
              is written with \ (quoted for the shell: 'roms\monitor'), or
              with / where it names a file that exists (roms/monitor)
  /type       EPROM type: 16|2716, 32|2732, 64|2764, 128|27128, 256|27256,
              512|27512, 010|27010|101|27101 (128 KB)
  /n          serial port COM1 to COM4: /1, /2, /3, /4
  /R          reset pulse of 0.5 s
  /D          disable the target (reset on)
  /E          enable the target (reset off)
  /F          clear the emulator (all FFh)
  /?, /H      the help box with this run's settings; like every run it needs
              an image, named or remembered (quote '/?': ? is a shell wildcard)
  /A          mirror mode: the image is sent over and over to fill 64 KB
  --watch     load again each time the image changes, until Ctrl-C
  --json FILE the run's result as JSON (FILE - : standard output, where the
              screen is then not drawn); with --watch a line for each load
  --timeout SECONDS
              a line that takes no byte for that long is lost (status 1)
  --ports     list this machine's serial lines and COM1 to COM4's wiring;
              with --json as JSON (FILE or standard output)
  --help, -h  this text; --version: the version (each given alone)
Options are not case-sensitive and need no space between them (ROM/27256/2).

Wiring: TAVO_COM1 ... TAVO_COM4 say what stands behind each port (unset:
/dev/ttyS0 ... /dev/ttyS3):
)";

constexpr std::string_view kUsageTail =
    R"(  PATH,dsr=dtr                           a line without a DSR wire (raw TCP too)

Files: tavo.set in the current directory holds the port, image name and EPROM
type of the last completed download.

Exit status: 0 the job was done; 1 an error or file message, or an empty
image; 128+signal interrupted (130 for Ctrl-C). --watch after Ctrl-C: 0 when
the last load completed, else 130.

More in the manual: man tavo
)";

// Counted from 0 and including the two blanks of indent. Indent and usage text together must fit
// in this width.
constexpr size_t kWiringColumn = 41;  // where a kind's description starts

// The head, a row for each kind of line, the tail.
std::string usage() {
  std::string text(kUsageHead);
  for (const LineKind& kind : lineKinds()) {
    // A kind with no usage text gets no row in the table.
    if (kind.usage.empty()) continue;
    std::string row = "  " + std::string(kind.usage);
    std::string_view says = kind.usageSays;
    for (;;) {
      // Pads a short row with blanks up to the description column, but would also cut a longer
      // one.
      row.resize(kWiringColumn, ' ');
      const size_t end = says.find('\n');
      // On the last line end is npos, and substr then takes all that remains.
      row.append(says.substr(0, end));
      text += row + "\n";
      if (end == std::string_view::npos) break;
      says.remove_prefix(end + 1);
      // An emptied row makes the next pass pad from column 0, so continuation lines of a
      // description stand under its first line.
      row.clear();
    }
  }
  text += kUsageTail;
  return text;
}

// Joined by literal concatenation, so TAVO_VERSION must be defined as a quoted string when this is
// compiled.
constexpr std::string_view kVersion = "tavo " TAVO_VERSION "\n";

}  // namespace

LoneRequest loneRequest(std::string_view tail) {
  // Blanks are skipped in front only. "  --help" is a request, while "--help " with a blank after
  // it, or "--help x", is left to the DOS command line.
  const size_t start = tail.find_first_not_of(' ');
  if (start == std::string_view::npos) return LoneRequest::None;
  const std::string_view word = tail.substr(start);
  for (const Request& r : kRequests) {
    if (word == r.word) return r.request;
  }
  return LoneRequest::None;
}

std::string_view usageText() {
  // Static because the returned view points into it. It is built once, at the first call, and
  // later calls return the same characters.
  static const std::string text = usage();
  return text;
}

std::string_view versionText() {
  return kVersion;
}

}  // namespace tavo
