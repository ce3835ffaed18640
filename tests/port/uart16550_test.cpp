/*
 * Drives the 16550 register model through reads and writes at offsets 0 to 7 and checks what
 * reaches a fake device behind it. The device logs configuration, line changes and transmitted
 * bytes as text in calls, and register writes in writes, so both content and order can be
 * compared. Most offsets have more than one meaning, by direction or by the divisor latch bit of
 * register 3, and the tests therefore depend on the order of the writes. Status reads go the other
 * way, from the fake's ready, idle and DSR values to register bits.
 */
#include "port/uart16550.h"

#include <gtest/gtest.h>

#include "fake_device.h"

namespace tavo {
namespace {

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
using Calls = std::vector<std::string>;

// The line set-up the link performs: 115,200 baud 8N1, FIFOs on, no interrupts.
void initLine(Uart16550& uart) {
  // 0x83 is 8N1 (0x03) with bit 7 set, which opens the divisor latch. The next two writes then
  // give divisor 0x0001, and 1,843,200 / (16 * 1) is 115,200 baud. Writing 0x03 closes the latch;
  // after that offset 1 is the interrupt enable register again.
  uart.write(3, 0x83);
  uart.write(0, 0x01);
  uart.write(1, 0x00);
  uart.write(3, 0x03);
  uart.write(1, 0x00);
  uart.write(2, 0xC7);
}

TEST(Uart16550, LineSetUpConfiguresTheDeviceOnceWhenTheLatchCloses) {
  FakeDevice device;
  Uart16550 uart(device);
  uart.write(3, 0x83);
  uart.write(0, 0x01);
  uart.write(1, 0x00);
  EXPECT_TRUE(device.calls.empty());  // the divisor latch is still open
  uart.write(3, 0x03);
  uart.write(1, 0x00);
  uart.write(2, 0xC7);
  EXPECT_EQ(device.calls, Calls{"configure 115200 8N1"});
  EXPECT_EQ(device.writes,
            (Writes{{3, 0x83}, {0, 0x01}, {1, 0x00}, {3, 0x03}, {1, 0x00}, {2, 0xC7}}));

  // With the latch closed, +0 is THR: data for the line, not a register write.
  uart.write(0, 0x08);
  uart.write(0, 0xF7);
  EXPECT_EQ(device.calls, (Calls{"configure 115200 8N1", "tx 08", "tx f7"}));
  EXPECT_EQ(device.writes.size(), 6u);
}

// The rate is 1,843,200 / (16 * divisor) in whole numbers. In the LCR, bits 0 and 1 give the word
// length less five, bit 2 the longer stop, and bits 3 to 5 the parity. So 0x1A is 7 data bits,
// parity on and even, one stop bit: 7E1. With five data bits the longer stop is 1.5 bits, as 0x04
// shows.
TEST(Uart16550, FormatFromDivisorAndLcr) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    uint32_t baud;
    const char* format;
  };
  const Case cases[] = {
      {1, 0x03, 115'200, "8N1"}, {2, 0x03, 57'600, "8N1"},  {12, 0x1A, 9'600, "7E1"},
      {384, 0x07, 300, "8N2"},   {3, 0x0B, 38'400, "8O1"},  {1, 0x04, 115'200, "5N1.5"},
      {1, 0x2B, 115'200, "8M1"}, {1, 0x3B, 115'200, "8S1"}, {1, 0x01, 115'200, "6N1"},
      {7, 0x03, 16'457, "8N1"},  // 1,843,200 / 112, rounded down
      {0xFFFF, 0x03, 1, "8N1"},
  };
  for (const Case& c : cases) {
    const auto format = Uart16550::formatFor(c.divisor, c.lcr);
    ASSERT_TRUE(format) << c.divisor;
    EXPECT_EQ(format->baud, c.baud) << c.divisor << " " << int(c.lcr);
    EXPECT_EQ(format->text(), c.format) << c.divisor << " " << int(c.lcr);
  }
  EXPECT_FALSE(Uart16550::formatFor(0, 0x03));  // a stopped baud generator
}

TEST(Uart16550, DeviceIsConfiguredOnlyWhenTheFormatChanges) {
  FakeDevice device;
  Uart16550 uart(device);
  uart.write(3, 0x03);  // no divisor yet: nothing to configure
  EXPECT_TRUE(device.calls.empty());
  initLine(uart);
  uart.write(3, 0x03);  // the same again
  uart.write(3, 0x07);  // two stop bits
  uart.write(3, 0x83);  // open the latch: the rate changes only when it closes
  // Only the low divisor byte is written; the high one is still 0 from the set-up. Divisor 12
  // gives 9,600 baud, and the device hears of it on the next line, when the latch closes.
  uart.write(0, 0x0C);
  uart.write(3, 0x07);
  EXPECT_EQ(device.calls,
            (Calls{"configure 115200 8N1", "configure 115200 8N2", "configure 9600 8N2"}));
}

TEST(Uart16550, DivisorLatchSharesOffsetsZeroAndOne) {
  FakeDevice device;
  Uart16550 uart(device);
  uart.write(3, 0x83);
  uart.write(0, 0x34);
  uart.write(1, 0x12);
  EXPECT_EQ(uart.read(0), 0x34);
  EXPECT_EQ(uart.read(1), 0x12);
  uart.write(3, 0x03);
  EXPECT_EQ(uart.read(0), 0x00);  // RBR: nothing is ever received
  uart.write(1, 0xFF);
  EXPECT_EQ(uart.read(1), 0x0F);  // IER has four bits
  uart.write(3, 0x83);
  EXPECT_EQ(uart.read(1), 0x12);  // the divisor survived the IER write
  EXPECT_EQ(uart.read(3), 0x83);
}

// Bit 5 (0x20) says that the transmitter can take a byte, and bit 6 (0x40) that everything has
// left it, so ready and idle together read 0x60. One register read polls the device once.
TEST(Uart16550, LineStatusFollowsTheDevice) {
  struct Case {
    bool ready;
    bool idle;
    uint8_t lsr;
  };
  const Case cases[] = {{false, false, 0x00}, {true, false, 0x20}, {true, true, 0x60}};
  for (const Case& c : cases) {
    FakeDevice device;
    device.ready = c.ready;
    device.idle = c.idle;
    Uart16550 uart(device);
    EXPECT_EQ(uart.read(5), c.lsr) << c.ready << c.idle;
    EXPECT_EQ(device.readyPolls, 1);
  }
}

// Bit 5 (0x20) is the level of DSR and bit 1 (0x02) says that it changed since the last read.
// Reading clears the change bit, so the rows are one sequence on one UART: on gives 0x22, still on
// 0x20, off 0x02.
TEST(Uart16550, ModemStatusShowsDsrAndItsChange) {
  FakeDevice device;
  Uart16550 uart(device);
  const struct {
    bool dsr;
    uint8_t msr;
  } reads[] = {{false, 0x00}, {true, 0x22}, {true, 0x20}, {false, 0x02}, {false, 0x00}};
  for (const auto& r : reads) {
    device.dsrLine = r.dsr;
    EXPECT_EQ(uart.read(6), r.msr);
  }
}

TEST(Uart16550, ModemControlDrivesDtrAndRts) {
  FakeDevice device;
  Uart16550 uart(device);
  uart.write(4, 0x03);
  uart.write(4, 0x01);
  uart.write(4, 0x02);
  uart.write(4, 0x00);
  EXPECT_EQ(device.calls, (Calls{"lines 1 1", "lines 1 0", "lines 0 1", "lines 0 0"}));
  // The register keeps five bits, so 0xFF reads back as 0x1F.
  uart.write(4, 0xFF);
  EXPECT_EQ(uart.read(4), 0x1F);
}

TEST(Uart16550, FifoScratchAndIgnoredRegisters) {
  FakeDevice device;
  Uart16550 uart(device);
  EXPECT_EQ(uart.read(2), 0x01);  // IIR: no interrupt pending, no FIFOs
  // Offset 2 is the FIFO control register when written and the interrupt identification when read.
  // Enabling the FIFOs sets the top two bits of what is read: 0x01 becomes 0xC1.
  uart.write(2, 0xC7);
  EXPECT_EQ(uart.read(2), 0xC1);
  uart.write(7, 0xA5);
  EXPECT_EQ(uart.read(7), 0xA5);
  uart.write(5, 0x00);
  uart.write(6, 0xFF);
  EXPECT_TRUE(device.calls.empty());
  EXPECT_EQ(device.writes, (Writes{{2, 0xC7}, {7, 0xA5}, {5, 0x00}, {6, 0xFF}}));
}

}  // namespace
}  // namespace tavo
