#include <gtest/gtest.h>

#include <string>

#include "experiments/utils.h"

namespace tyvo {
namespace {

TEST(FileHeaderTest, MagicLengthAndJsonThenLittleEndianRecords) {
  ByteBuffer out;
  const std::string header =
      R"({"channels":[0],"bin_width_micros":1000,"acquisition_time_millis":null,"laser_period_ns":25.0})";
  append_file_header(out, "IT02", header);
  append_le(out, 1.5);
  append_le(out, uint32_t{0x01020304});
  append_le(out, uint8_t{76});

  ASSERT_EQ(out.size(), 4 + 4 + header.size() + 8 + 4 + 1);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "IT02");
  const uint32_t length = out[4] | out[5] << 8 | out[6] << 16 | static_cast<uint32_t>(out[7]) << 24;
  EXPECT_EQ(length, header.size());
  EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 8 + static_cast<long>(header.size())), header);
  const size_t record = 8 + header.size();
  // 1.5 is 0x3FF8000000000000.
  const uint8_t expected[] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x04, 0x03, 0x02, 0x01, 76};
  for (size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(out[record + i], expected[i]) << i;
}

TEST(FileHeaderTest, EmptyHeaderStillCarriesItsLength) {
  ByteBuffer out;
  append_file_header(out, "STT1", "");
  EXPECT_EQ(out, (ByteBuffer{'S', 'T', 'T', '1', 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tyvo
