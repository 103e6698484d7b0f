// Localization through the real binary: GNSS logs and a serial receiver,
// OxTS NCOM recordings, captures and live UDP, and the fixed position.
#include "support/fake_radar.hpp"
#include "support/gnss.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

const fbs::Localization* localization(const received& r) { return r.message()->message_as_Localization(); }

std::vector<received> localizations(ws_client& client, std::chrono::milliseconds duration) {
  std::vector<received> all;
  for (auto& m : client.collect(duration))
    if (m.message()->message_type() == fbs::MessageType_Localization) all.push_back(std::move(m));
  return all;
}

double seconds_between(const received& a, const received& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

struct localization_server {
  explicit localization_server(std::vector<std::string> args)
      : server(server_process::start_listening(std::move(args), port)), client(port) {
    client.send(subscription(fbs::MessageType_Localization));
  }
  unsigned short port = 0;
  std::unique_ptr<server_process> server;
  ws_client client;
};

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// The replay clock skips a first fix that a slow start makes late, so each
// log begins with a lead-in fix one second early (further south), and the
// checks start at the first fix proper, 4807.000 N.
constexpr double first_latitude = 48 + 7.0 / 60;

std::vector<received> after_lead_in(std::vector<received> all) {
  std::erase_if(all, [](const received& r) { return localization(r)->latitude() < first_latitude - 1e-7; });
  return all;
}

TEST(GnssLogReplay, StylesAndInterpolation) {
  temp_dir dir;
  // Fixes one second apart, 0.001 degree further north each time.
  write_file(dir / "drive.nmea", rmc("102029", "4806.000", "N", "01131.000", "E", "160621") + "\r\n" +
                                     rmc("102030", "4807.000", "N", "01131.000", "E", "160621") + "\r\n" +
                                     rmc("102031", "4807.060", "N", "01131.000", "E", "160621") + "\r\n");
  struct style_case {
    const char* kind;
    std::size_t messages;
    bool precise;
  };
  const style_case cases[] = {{"interpolated_nmea", 20, false}, {"precise_nmea", 2, true}, {"nmea", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    localization_server setup({"--localization_input", std::string(c.kind) + "@" + dir / "drive.nmea"});
    const auto got = after_lead_in(localizations(setup.client, 3000ms));
    // The sums that place the interpolated fixes may give one more.
    ASSERT_GE(got.size(), c.messages) << setup.server->output();
    ASSERT_LE(got.size(), c.messages + (c.messages > 2 ? 1 : 0));
    EXPECT_NEAR(localization(got.front())->latitude(), 48.1166667, 1e-6);
    EXPECT_NEAR(localization(got.back())->latitude(), 48.1176667, 1e-6);
    EXPECT_NEAR(seconds_between(got.front(), got.back()), 1.0, 0.15);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto* l = localization(got[i]);
      EXPECT_EQ(l->precise(), c.precise);
      EXPECT_TRUE(std::isnan(l->heading()));
      EXPECT_NEAR(l->longitude(), 11 + 31.0 / 60, 1e-9);
      if (i > 0) {
        EXPECT_GT(l->latitude(), localization(got[i - 1])->latitude());
      }
    }
    if (c.messages == 20) {
      // Evenly spread: the interpolated fixes fill the second at 20 Hz.
      EXPECT_NEAR(seconds_between(got[0], got[got.size() / 2]), 0.05 * static_cast<double>(got.size() / 2), 0.1);
    }
  }
}

// NMEA and UBX interleaved, interpolated across each other, on the same
// clock as a radar recording.
TEST(GnssLogReplay, MixedLogInStepWithTheRadar) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 40);
  write_file(dir / "mixed.log", rmc("102029", "4806.000", "N", "01131.000", "E", "160621") + "\n" +
                                    rmc("102030", "4807.000", "N", "01131.000", "E", "160621") + "\n" +
                                    "not a sentence\n" + text(ubx_pvt({.second = 31, .latitude_e7 = 481176667})) +
                                    text(ubx_pvt({.length = 92})) + "$GPRMC,1,A,1,N,1,E,,,\n" +
                                    rmc("102032", "4807.120", "N", "01131.000", "E", "160621") + "\n");
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--localization_input", "interpolated_nmea_ubx@" + dir / "mixed.log", "--radar_input", dir / "radar.csv"},
      port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_Localization));
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  std::vector<received> fixes, clouds;
  for (auto& m : client.collect(4500ms))
    (m.message()->message_type() == fbs::MessageType_Localization ? fixes : clouds).push_back(std::move(m));
  fixes = after_lead_in(std::move(fixes));
  ASSERT_GE(fixes.size(), 39u) << server->output();
  ASSERT_LE(fixes.size(), 41u);
  EXPECT_NEAR(localization(fixes.front())->latitude(), 48.1166667, 1e-6);
  EXPECT_NEAR(localization(fixes.back())->latitude(), 48.1186667, 1e-6);
  EXPECT_NEAR(seconds_between(fixes.front(), fixes.back()), 2.0, 0.15);
  // Both recordings share the timeline: the UBX fix one second after the
  // first RMC is due with radar frame 20, two seconds after radar frame 0.
  const auto ubx_fix = std::find_if(fixes.begin(), fixes.end(), [](const received& r) {
    return std::abs(localization(r)->latitude() - 48.1176667) < 1e-7;
  });
  const auto frame_20 = std::find_if(clouds.begin(), clouds.end(), [](const received& r) {
    const auto* points = r.message()->message_as_RadarPointCloud()->points();
    return points->size() && points->Get(0)->position().x() == 20.0f;
  });
  ASSERT_NE(ubx_fix, fixes.end());
  ASSERT_NE(frame_20, clouds.end());
  EXPECT_LT(std::chrono::abs(ubx_fix->at - frame_20->at), 80ms);
  EXPECT_EQ(server->count("nmea_ubx_localization_provider: Message of an unsupported format read! Skipping..."), 1u);
  EXPECT_EQ(server->count("Parsing NMEA RMC message failed"), 1u);
  EXPECT_EQ(server->count("Providing localization from NMEA/UBX: " + dir / "mixed.log"), 1u);
}

TEST(SerialReceiverEndToEnd, LiveSentencesReachTheClient) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string device = ::ptsname(master);
  {
    localization_server setup({"--localization_input", "precise_nmea@" + device});
    ASSERT_TRUE(setup.server->wait_for_output("Providing localization from NMEA/UBX: " + device));
    std::optional<received> first;
    for (int attempt = 0; attempt < 50 && !first; ++attempt) {
      const auto line = rmc("102030", "4807.000", "S", "01131.000", "W", "160621") + "\r\n";
      ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      first = setup.client.next_of(fbs::MessageType_Localization, 100ms);
    }
    ASSERT_TRUE(first) << setup.server->output();
    EXPECT_NEAR(localization(*first)->latitude(), -48.1166667, 1e-6);
    EXPECT_NEAR(localization(*first)->longitude(), -11.5166667, 1e-6);
    EXPECT_TRUE(localization(*first)->precise());
    EXPECT_EQ(setup.server->count("Failed to update BAUD rate"), 0u);
    setup.server->signal(SIGINT);
    EXPECT_EQ(setup.server->wait_exit(), 0);
    EXPECT_EQ(setup.server->count("Stop providing localization from NMEA/UBX: " + device), 1u);
  }
  ::close(master);
}

namespace {

// A pseudo-terminal standing in for a receiver on a serial line.
struct pseudo_terminal {
  pseudo_terminal() {
    // Not inherited by the server, which would keep the device plugged in.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) device = ::ptsname(master);
  }
  ~pseudo_terminal() { unplug(); }
  void unplug() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Writes fixes at `latitude` until the client receives one.
  std::optional<received> feed(ws_client& client, const std::string& latitude) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto line = rmc("102030", latitude, "N", "01131.000", "E", "160621") + "\r\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
      if (auto got = client.next_of(fbs::MessageType_Localization, 100ms)) return got;
    }
    return std::nullopt;
  }
  int master = -1;
  std::string device;
};

}  // namespace

// A receiver is unplugged and plugged in again: udev points the same link
// at a new device, and the server reads on from it.
TEST(SerialReceiverEndToEnd, AReceiverPluggedInAgainIsReadAgain) {
  if (!std::filesystem::is_directory("/dev/shm") || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "/dev/shm is not writable here, so no device link can be made";
  const std::string link = "/dev/shm/orvane-test-gnss-" + std::to_string(::getpid());
  const auto point_link_at = [&](const std::string& device) {
    const auto staged = link + ".new";
    std::filesystem::remove(staged);
    std::filesystem::create_symlink(device, staged);
    std::filesystem::rename(staged, link);
  };
  auto first = std::make_unique<pseudo_terminal>();
  ASSERT_FALSE(first->device.empty());
  point_link_at(first->device);
  {
    localization_server setup({"--localization_input", "precise_nmea@" + link});
    ASSERT_TRUE(setup.server->wait_for_output("Providing localization from NMEA/UBX: " + link));
    const auto before = first->feed(setup.client, "4807.000");
    ASSERT_TRUE(before) << setup.server->output();
    EXPECT_NEAR(localization(*before)->latitude(), 48 + 7.0 / 60, 1e-6);

    // Unplugged: the device ends, and for a while the link leads nowhere.
    first->unplug();
    std::filesystem::remove(link);
    ASSERT_TRUE(setup.server->wait_for_output("GNSS " + link + ": the device stopped; opening it again every second"))
        << setup.server->output();
    std::this_thread::sleep_for(1500ms);

    pseudo_terminal second;
    ASSERT_FALSE(second.device.empty());
    point_link_at(second.device);
    setup.client.collect(100ms);
    const auto after = second.feed(setup.client, "4808.000");
    ASSERT_TRUE(after) << setup.server->output();
    EXPECT_NEAR(localization(*after)->latitude(), 48 + 8.0 / 60, 1e-6);
    // The lost device is reported, and not once a second.
    EXPECT_LE(setup.server->count("GNSS " + link + ": the device"), 4u) << setup.server->output();
    EXPECT_LE(setup.server->count("Failed to update BAUD rate"), 1u);

    setup.server->signal(SIGTERM);
    EXPECT_EQ(setup.server->wait_exit(), 0);
  }
  std::filesystem::remove(link);
}

namespace {

// Ten NCOM packets 0.1 s apart, each 0.001 degree further north: the first
// gives the UTC offset, the second the GPS minute, so the second is the
// first with a time.
std::vector<std::vector<std::uint8_t>> ncom_drive() {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 10; ++i) {
    ncom_fields f{.milliseconds = static_cast<std::uint16_t>(40000 + 100 * i), .latitude_deg = 48.1 + 0.001 * i};
    packets.push_back(ncom_packet(i == 0 ? with_utc_offset(f, -18) : i == 1 ? with_minute(f, 16666666) : f));
  }
  return packets;
}

// The frames the server's replay clocks skipped as late, from /status.
std::size_t late_frames(unsigned short port) {
  const auto status = http_get(port, "/status");
  const std::string field = "\"frames_late\":";
  std::size_t late = 0;
  for (auto at = status.find(field); at != std::string::npos; at = status.find(field, at + 1))
    late += std::stoul(status.substr(at + field.size()));
  return late;
}

// Each packet of `expected`, in order and at its recorded spacing. The
// replay clock skips a packet it comes to late (most often the first with a
// time, after a slow start), so on a busy machine a packet may be missing:
// then the server counted it as late.
void expect_drive(const std::vector<received>& got, bool positions_only, const std::vector<int>& expected,
                  std::size_t late) {
  ASSERT_EQ(got.size() + late, expected.size());
  int previous = -1;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto* l = localization(got[i]);
    const auto packet = static_cast<int>(std::lround((l->latitude() - 48.1) / 0.001));
    EXPECT_NE(std::find(expected.begin(), expected.end(), packet), expected.end()) << packet;
    EXPECT_GT(packet, previous) << "out of order";
    EXPECT_NEAR(l->latitude(), 48.1 + 0.001 * packet, 1e-9);
    EXPECT_NEAR(l->longitude(), 11.5, 1e-9);
    EXPECT_EQ(l->precise(), !positions_only);
    if (positions_only)
      EXPECT_TRUE(std::isnan(l->heading()));
    else
      EXPECT_NEAR(l->heading(), 90.0, 1e-4);
    if (i > 0) {
      EXPECT_NEAR(seconds_between(got[i - 1], got[i]), 0.1 * (packet - previous), 0.08);
    }
    previous = packet;
  }
}

// The localizations of a replayed file, collected until the server says the
// file is complete, and a moment after: a slow start (sanitizers, a busy
// machine) shifts the whole drive later, so no fixed window is enough.
std::vector<received> replayed_drive(localization_server& setup, const std::string& complete) {
  auto got = localizations(setup.client, 1500ms);
  EXPECT_TRUE(setup.server->wait_for_output(complete));
  for (auto& r : localizations(setup.client, 300ms)) got.push_back(std::move(r));
  return got;
}

}  // namespace

TEST(OxtsReplay, NcomFileWithAndWithoutHeading) {
  temp_dir dir;
  std::string content = "\x01\xE7 garbage first";
  for (const auto& p : ncom_drive()) content += text(p);
  write_file(dir / "drive.ncom", content);
  for (const std::string kind : {"oxts", "oxts_positions"}) {
    SCOPED_TRACE(kind);
    localization_server setup({"--localization_input", kind + "@" + dir / "drive.ncom"});
    const auto got = replayed_drive(setup, "OXTS ncom file is complete.");
    expect_drive(got, kind == "oxts_positions", {1, 2, 3, 4, 5, 6, 7, 8, 9}, late_frames(setup.port));
    EXPECT_EQ(setup.server->count("Providing localization from OXTS NCOM file: " + dir / "drive.ncom"), 1u);
  }
}

TEST(OxtsReplay, PcapRecordsAreCheckedByLength) {
  temp_dir dir;
  const auto drive = ncom_drive();
  {
    pcap_file pcap(dir / "drive.pcap");
    pcap.udp(drive[0]);
    pcap.udp(drive[1]);
    auto both = drive[2];
    both.insert(both.end(), drive[3].begin(), drive[3].end());
    pcap.udp(both);                                     // 186 bytes on the wire: skipped whole
    pcap.udp({drive[4].begin(), drive[4].end() - 1});  // 113 bytes
    pcap.udp(drive[5]);
    pcap.udp(drive[6], 3000, 0, 10);  // stored short of its wire length
    pcap.udp(drive[7], 5000);         // another port is still UDP
    pcap.udp(drive[8]);
  }
  localization_server setup({"--localization_input", "oxts@" + dir / "drive.pcap"});
  const auto got = replayed_drive(setup, "OXTS pcap file is complete.");
  expect_drive(got, false, {1, 5, 7, 8}, late_frames(setup.port));
}

TEST(OxtsReplay, UnreadablePcapIsAnErrorAndOthersKeepServing) {
  temp_dir dir;
  write_file(dir / "broken.pcap", "not a capture");
  write_radar_csv(dir / "radar.csv", 100);
  localization_server setup({"--localization_input", "oxts@" + dir / "broken.pcap", "--radar_input", dir / "radar.csv"});
  EXPECT_TRUE(setup.server->wait_for_output("oxts_localization_provider failed to open pcap file: " + dir / "broken.pcap"));
  setup.client.send(subscription(fbs::MessageType_RadarPointCloud));
  EXPECT_TRUE(setup.client.next_of(fbs::MessageType_RadarPointCloud));
}

TEST(OxtsLive, WrongSizedDatagramsAreReportedAndReceptionGoesOn) {
  const auto port = udp_socket().port();
  localization_server setup({"--localization_input", "oxts_positions@" + std::to_string(port)});
  ASSERT_TRUE(setup.server->wait_for_output("Providing localization from OXTS (UDP) port " + std::to_string(port)));
  udp_socket ins;
  const auto drive = ncom_drive();
  const std::vector<std::uint8_t> short_datagram(60, 0xE7);
  std::optional<received> first;
  // The receiver binds a moment after the subscription.
  for (int attempt = 0; attempt < 50 && !first; ++attempt) {
    ins.send_to(drive[1], "127.0.0.1", port);
    first = setup.client.next_of(fbs::MessageType_Localization, 100ms);
  }
  ASSERT_TRUE(first) << setup.server->output();
  ins.send_to(short_datagram, "127.0.0.1", port);
  EXPECT_TRUE(setup.server->wait_for_output(
      "OXTS: Unexpected packet size received: 60 bytes when 72 bytes was expected. Skipping the packet"));
  // A packet with a byte after it is not taken for the packet.
  auto long_datagram = drive[3];
  long_datagram.push_back(0);
  ins.send_to(long_datagram, "127.0.0.1", port);
  EXPECT_TRUE(setup.server->wait_for_output("OXTS: a datagram of 73 bytes on UDP port " + std::to_string(port) +
                                            ", longer than the 72 the format allows, refused"));
  while (setup.client.next(200ms)) {
  }
  // Live packets are sent as they come, whatever their time.
  for (int i : {5, 2, 9}) ins.send_to(drive[static_cast<std::size_t>(i)], "127.0.0.1", port);
  std::vector<received> got;
  while (auto r = setup.client.next_of(fbs::MessageType_Localization, 1s)) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(localization(got[0])->latitude(), 48.105, 1e-9);
  EXPECT_NEAR(localization(got[2])->latitude(), 48.109, 1e-9);
  EXPECT_TRUE(std::isnan(localization(got[0])->heading()));
}

TEST(OxtsLive, BadPortTextIsAnError) {
  localization_server setup({"--localization_input", "oxts@no-such-file-or-port"});
  EXPECT_TRUE(setup.server->wait_for_output("OXTS: invalid UDP port \"no-such-file-or-port\": Invalid port \"no-such-file-or-port\": expected a number from 0 to 65535"));
  setup.client.send(config_request(false));
  EXPECT_TRUE(setup.client.next_of(fbs::MessageType_Config));
}

TEST(FixedLocalization, TwiceASecondAndNothingWhilePaused) {
  localization_server setup({"--localization_input", "fixed@52.52 13.40 90"});
  const auto got = localizations(setup.client, 1300ms);
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 4u);
  EXPECT_NEAR(seconds_between(got[0], got[1]), 0.5, 0.15);
  const auto* l = localization(got[0]);
  EXPECT_DOUBLE_EQ(l->latitude(), 52.52);
  EXPECT_DOUBLE_EQ(l->longitude(), 13.40);
  EXPECT_DOUBLE_EQ(l->heading(), 90);
  EXPECT_TRUE(l->precise());
}

TEST(FixedLocalization, BuiltPausedWaitsForResume) {
  unsigned short port = 0;
  auto server = server_process::start_listening({"--localization_input", "fixed@52.52"}, port);
  ws_client client(port);
  client.send(config_request(true));
  ASSERT_TRUE(client.next_of(fbs::MessageType_Config));
  client.send(subscription(fbs::MessageType_Localization));
  EXPECT_TRUE(localizations(client, 1200ms).empty());
  client.send(config_request(false));
  const auto resumed = std::chrono::steady_clock::now();
  const auto first = client.next_of(fbs::MessageType_Localization, 2s);
  ASSERT_TRUE(first);
  EXPECT_LT(first->at - resumed, 800ms);
  EXPECT_DOUBLE_EQ(localization(*first)->latitude(), 52.52);
  EXPECT_EQ(localization(*first)->longitude(), 0.0);
  EXPECT_EQ(localization(*first)->heading(), 0.0);
}

// The bundled demo's GNSS log: 20 positions a second, due north.
TEST(LocalizationDemo, ConfigurationServesTheDrive) {
  localization_server setup({ORVANE_SOURCE_DIR "/demo/demo.cfg"});
  const auto got = localizations(setup.client, 1500ms);
  ASSERT_GE(got.size(), 20u) << setup.server->output();
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_GT(localization(got[i])->latitude(), localization(got[i - 1])->latitude());
    EXPECT_NEAR(localization(got[i])->latitude(), 48.155, 0.01);
    EXPECT_NEAR(localization(got[i])->longitude(), 11.584, 1e-6);
  }
}
