// USB discovery against a printer made up by umockdev: its preload library
// gives this process a sysfs entry, descriptors and a device node that libusb
// takes for an attached device. The test runs itself again inside the
// testbed (umockdev-run) and checks what it found there.
//
// The transport is not run here: libusb claims an interface with the
// kernel driver detached first, and umockdev answers the detach request
// with "not a typewriter" where a kernel with no driver bound says "no
// data", so libusb reports the claim as failed. Its bulk transfers and a
// device gone mid-transfer can be replayed; reaching them needs that claim.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "printers/usb_discovery.h"
#include "safe_update/process.h"
#include "testing/temp_dir.h"

namespace brevol::printers {
namespace {

namespace process = brevol::safe_update::testing;

// One full-speed device, configuration 1 with one interface of the printer
// class (bidirectional protocol): bulk OUT 0x01 and bulk IN 0x82, 64 bytes.
constexpr const char* printer_descriptors =
    "120100020000004055F00170000101020301"  // device F055:7001, one configuration
    "09022000010100C032"                    // configuration 1, one interface
    "090400000207010200"                    // interface 0: class 7, two endpoints
    "07050102400000"                        // bulk OUT 0x01
    "07058202400000";                       // bulk IN 0x82

std::string device_description() {
  const std::string descriptors = printer_descriptors;
  return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
         "N: bus/usb/001/002=" + descriptors + "\n"
         "E: DEVNAME=/dev/bus/usb/001/002\n"
         "E: DEVTYPE=usb_device\n"
         "E: DRIVER=usb\n"
         "E: PRODUCT=f055/7001/100\n"
         "E: BUSNUM=001\n"
         "E: DEVNUM=002\n"
         "E: MAJOR=189\n"
         "E: MINOR=1\n"
         "E: SUBSYSTEM=usb\n"
         "A: bConfigurationValue=1\n"
         "A: busnum=1\n"
         "A: devnum=2\n"
         "A: idProduct=7001\n"
         "A: idVendor=f055\n"
         "A: product=Counter Printer\n"
         "A: serial=CP-0042\n"
         "A: speed=12\n"
         "H: descriptors=" + descriptors + "\n";
}

bool inside_testbed() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

// Runs this test again in a testbed holding the printer; its failures come
// back as this run's.
void run_inside_testbed() {
  brevol_testing::TempDir temp;
  std::ofstream(temp / "printer.umockdev") << device_description();
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto result = process::run(
      {"umockdev-run", "--device", (temp / "printer.umockdev").string(), "--", self,
       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      // The preload library comes before the sanitizer's runtime.
      {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(UsbUnderUmockdev, DiscoveryListsAPrinterClassDeviceWithItsNameAndSerial) {
  if (!inside_testbed()) return run_inside_testbed();
  auto devices = list_usb_devices("/sys");
  ASSERT_TRUE(devices.has_value()) << devices.error().display();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().interface_classes, (std::vector<std::uint8_t>{7}));
  const auto records = usb_printer_records(*devices);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "usb:F055:7001:CP-0042");
  EXPECT_EQ(records[0].name, "Counter Printer");
}

}  // namespace
}  // namespace brevol::printers
