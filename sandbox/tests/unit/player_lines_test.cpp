// The played instruments must speak exactly what the station's drivers read:
// a wrong checksum or field layout and the station silently drops every line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "player_lines.h"

namespace {

player_sample StandingStill() {
  player_sample s{};
  s.u = 2.345;
  s.v = -0.912;
  s.w = -0.04;
  s.sound_speed = 343.91;
  s.sonic_temp = 21.43;
  s.latitude_min = 3.7142;
  s.longitude_min = 26.153;
  s.altitude = 365.2;
  s.ch4 = 1.95;
  s.ch4_density = 0.08071;
  s.head_temp = 22.1;
  s.pressure = 101.32;
  s.rssi = 62.5;
  return s;
}

constexpr time_t k20240615T123456 = 1718454896;
constexpr time_t k19991231T235959 = 946684799;

TEST(PlayerLines, EnvelopesCarryTheChecksumsTheDriversCheck) {
  struct Case {
    const char* what;
    int (*make)(char*, size_t, const char*);
    const char* body;
    std::string expected;
  } cases[] = {
      {"the simulator's anemometer frame", player_sonic_frame,
       "Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,",
       "\x02Q,+000.013,+000.048,+000.008,M,+346.66,+025.19,00,\x03" "11\r\n"},
      {"the simulator's position sentence", player_nmea_sentence,
       "GPGGA,123456.70,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000",
       "$GPGGA,123456.70,1929.439,S,02410.387,E,1,04,2.8,100.00,M,-33.9,M,,0000*6C\r\n"},
      {"a head line whose bytes add up to 300", player_checked_line, "DATA\t\t", "DATA\t\t044\n"},
      {"a head line whose bytes add up to 256 + 5", player_checked_line, "\x7f\x7f\x07", "\x7f\x7f\x07" "005\n"},
  };
  for (const auto& c : cases) {
    char out[256];
    int n = c.make(out, sizeof out, c.body);
    EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.expected) << c.what;
  }
}

TEST(PlayerLines, InstrumentLinesForOneInstant) {
  player_sample s = StandingStill();
  char out[512];
  auto take = [&](int n) { return std::string(out, n > 0 ? n : 0); };
  std::string rmc = take(player_gps_rmc(out, sizeof out, k20240615T123456, &s));
  std::string rmc_new_year = take(player_gps_rmc(out, sizeof out, k19991231T235959, &s));
  std::string gga = take(player_gps_gga(out, sizeof out, k20240615T123456, &s));
  std::string sonic = take(player_sonic(out, sizeof out, &s));
  std::string data = take(player_head_data(out, sizeof out, k20240615T123456, 100000000, &s));
  EXPECT_EQ(rmc, "$GPRMC,123456.00,A,4703.71420,N,01526.15300,E,0.02,123.40,150624,3.9,E,A*3D\r\n");
  EXPECT_EQ(rmc_new_year, "$GPRMC,235959.00,A,4703.71420,N,01526.15300,E,0.02,123.40,311299,3.9,E,A*3E\r\n");
  EXPECT_EQ(gga, "$GPGGA,123456.00,4703.71420,N,01526.15300,E,1,09,0.8,365.2,M,47.3,M,,0000*6F\r\n");
  EXPECT_EQ(sonic, "\x02Q,+002.345,-000.912,-000.040,M,+343.91,+021.43,00,\x03" "1F\r\n");
  EXPECT_EQ(data, "DATA\t1718454896\t100000000\t0\t0.08071\t1.9500\t22.10\t101.320\t62.5\t0\t0\t0\t0\t0\t028\n");

  int headers = player_head_headers(out, sizeof out);
  EXPECT_EQ(take(headers),
            "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\tAUX1\tAUX2\tAUX3\tAUX4\tCHK\n"
            "DATADIAGH\tBADTEMP\tBLOCKTEMPUNREG\tLASTERTEMPUNREG\tMOTORSPINNING\tNOSIGNAL\tNOTREADY\tREFUNLOCKED\n");
  // A buffer too small is refused rather than sent as half a line.
  EXPECT_EQ(player_gps_rmc(out, 20, k20240615T123456, &s), -1);
}

// The session loops without a step, and its values stay those of a calm day
// at a standing station: plausible for anyone reading the data lines.
TEST(PlayerLines, SessionLoopsAndStaysPlausible) {
  const long long ticks = PLAYER_TICKS_PER_SECOND * PLAYER_SESSION_SECONDS;
  for (long long tick = 0; tick < ticks; ++tick) {
    player_sample s, again;
    player_sample_at(tick, &s);
    player_sample_at(tick + 7 * ticks, &again);
    ASSERT_EQ(s.u, again.u) << tick;
    ASSERT_EQ(s.ch4, again.ch4) << tick;
    double speed = std::hypot(s.u, s.v);
    ASSERT_TRUE(speed > 0.2 && speed < 6) << tick << ": " << speed;
    ASSERT_TRUE(std::fabs(s.w) < 0.5) << tick;
    ASSERT_TRUE(s.sound_speed > 340 && s.sound_speed < 347) << tick;
    ASSERT_TRUE(s.ch4 > 1.8 && s.ch4 < 2.1) << tick;
    ASSERT_TRUE(s.ch4_density > 0.07 && s.ch4_density < 0.09) << tick;
  }
  // It moves: a second apart the wind differs.
  player_sample a, b;
  player_sample_at(0, &a);
  player_sample_at(PLAYER_TICKS_PER_SECOND, &b);
  EXPECT_NE(a.u, b.u);
  // The loop joins smoothly: the last tick and the first are close.
  player_sample last;
  player_sample_at(ticks - 1, &last);
  EXPECT_NEAR(last.ch4, a.ch4, 0.02);
}

}  // namespace
