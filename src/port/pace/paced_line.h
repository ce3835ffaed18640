// What every paced line does the same, written once: a local device
// (port/local/batched_device.h) and a network line (port/net/net_line.h) each
// own one and give it what is theirs: how the line is opened, how a rest and
// a drain's wait are spent, what the device holds by its own count. What a
// poll, a byte and the line's end do with the device stays each line's.
//
// Principles of operation. A line is opened on first use; one that cannot
// be opened is unusable from then on (it has said why), one that fails in use
// is lost (LineLost, with one note naming it), and both drop what they are
// sent and read ready, so that polls end. Sending goes on while the line is
// open and in working order; every wait ends once the run is being stopped
// or the line is gone. Bytes are taken on the pacer's credit (line_clock.h):
// a poll without credit asks the pacer for one, and a byte that uses up the
// credit hands the batch over.
//
// Taking. Where bytes wait for the line and it takes none of them (a
// pseudo-terminal's far end that reads nothing, a driver's queue that does
// not go down, a server that does not read), the line is waited for as long
// as it takes, unless it has a limit: the one the run was given, or where
// none was given the line's own. A line that takes no byte for that long is
// lost, with a note naming the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "port/pace/clock.h"
#include "port/pace/line_clock.h"
#include "port/port_io.h"
#include "port/serial_device.h"

namespace tavo {

class PacedLine : private Pacer::Device {
 public:
  enum class State : uint8_t { NotOpened, Open, Unusable, Closed };

  // What the line that owns the skeleton does for it.
  class Line {
   public:
    // Opens (connects) the line; false when it cannot be used, said by the line.
    virtual bool open() = 0;
    // As the pacer's device (line_clock.h): a rest, a drain's wait, and the
    // bytes handed over that the device holds by its own count.
    virtual bool rest(uint64_t untilNs, uint64_t ns) = 0;
    virtual bool drainWait(uint64_t untilNs, uint64_t ns) {
      rest(untilNs, ns);
      return true;
    }
    virtual bool held(uint32_t& bytes) {
      bytes = 0;
      return true;
    }

   protected:
    ~Line() = default;
  };

  struct Options {
    std::string name;  // the line as the user named it, for its notes
    Diagnostics diagnostics;
    // True once the run has been asked to stop; may be empty.
    std::function<bool()> interrupted;
    // The run's limit on taking nothing, in milliseconds (--timeout); none:
    // the line's own, if it has one.
    std::optional<uint32_t> timeoutMs;
    // The line's own limit on taking nothing (0: none) and what its note
    // says after the name.
    uint64_t ownLimitNs = 0;
    std::string ownLimitText;
  };

  PacedLine(Line& line, Clock& clock, Options options);
  PacedLine(const PacedLine&) = delete;
  PacedLine& operator=(const PacedLine&) = delete;

  State state() const { return state_; }
  void setState(State state) { state_ = state; }
  PortStatus status() const { return status_; }
  bool sending() const { return state_ == State::Open && status_ == PortStatus::Ok; }
  bool stopping() const { return options_.interrupted && options_.interrupted(); }
  // Opens the line if that has not been tried yet; true while it sends.
  bool usable();

  // A note as it is, and one that names the line.
  void note(const std::string& line) const;
  void noteOnLine(const std::string& text) const { note(options_.name + ": " + text); }
  // The line failed in use: LineLost, with this note after its name.
  void lose(const std::string& text);

  // The credit step of a poll: true while a byte may be taken on the credit
  // granted; grant() asks for a credit where there is none (after the owner
  // has handed over what it held), and is true when the poll may end: a byte
  // may be taken, or the line no longer sends.
  bool hasCredit() const { return pacer_.credit() > 0; }
  bool grant();
  // The hand-over step of a byte: one taken on credit; true when it used up
  // the credit, so that the batch is to be handed over now.
  bool took() {
    pacer_.took();
    return pacer_.credit() == 0;
  }
  // Returns when the last byte has left the wire by the line clock and the
  // device's own count; false when the device failed or waits ended.
  bool drain() { return pacer_.drain(*this); }

  // The line took bytes (a write took some, the device's count went down),
  // or has none waiting: a stretch without taking ends.
  void taken() {
    waitingSinceNs_.reset();
    heldSeen_ = UINT32_MAX;  // the next count is the new mark
  }
  // Bytes wait for the line and it took none of them since taken(): the
  // stretch starts now if it has not, and once it has lasted the limit the
  // line is lost, with the limit's note, and this is true. Without a limit it
  // is false and the clock is not read.
  bool takesNothing();
  bool takesNothing(uint64_t nowNs);
  // The limit in force; 0: none.
  uint64_t limitNs() const { return limitNs_; }

  Pacer& pacer() { return pacer_; }
  LineClock& lineClock() { return pacer_.line(); }
  const LineClock& lineClock() const { return pacer_.line(); }

 private:
  // The pacer's device: the owner's rests, waits and count, and a count that
  // does not go down is a line that takes nothing.
  bool rest(uint64_t untilNs, uint64_t ns) override { return line_.rest(untilNs, ns); }
  bool drainWait(uint64_t untilNs, uint64_t ns) override { return line_.drainWait(untilNs, ns); }
  bool held(uint32_t& bytes) override;
  bool waitsEnd() override { return !sending() || stopping(); }

  Line& line_;
  Clock& clock_;
  Options options_;
  State state_ = State::NotOpened;
  PortStatus status_ = PortStatus::Ok;
  Pacer pacer_;
  uint64_t limitNs_ = 0;
  std::string limitText_;
  std::optional<uint64_t> waitingSinceNs_;  // since when bytes wait that the line does not take
  uint32_t heldSeen_ = UINT32_MAX;          // the device's count when it was last asked
};

}  // namespace tavo
