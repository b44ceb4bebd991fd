// Unit tests of the "devices" reply (protocol/devices.cpp): every device of the
// library's list with its id, name, default mark and transport, escaped, in
// the list's order, whatever the ids and names hold.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/devices.h"

namespace {

using nlohmann::json;

ma_device_info device(const char* id, const char* name, bool is_default) {
  ma_device_info info{};
  memcpy(&info.id, id, strlen(id));
  snprintf(info.name, sizeof info.name, "%s", name);
  info.isDefault = is_default ? MA_TRUE : MA_FALSE;
  return info;
}

std::string reply(const std::vector<ma_device_info>& infos, const std::vector<const char*>& transports) {
  char* text = ev_devices(infos.data(), transports.data(), static_cast<uint32_t>(infos.size()));
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  free(text);
  return out;
}

TEST(DevicesReply, EachDeviceWithItsTransportInTheListsOrder) {
  const std::vector<ma_device_info> infos = {device("mic_main", "Test Microphone", true),
                                             device("bluez_input.aa", "Head\"set\\", false)};
  EXPECT_EQ(reply(infos, {"built-in", "bluetooth"}),
            R"({"ev":"devices","list":[{"id":"mic_main","name":"Test Microphone","default":true,"transport":"built-in"},)"
            R"({"id":"bluez_input.aa","name":"Head\"set\\","default":false,"transport":"bluetooth"}]})");
  EXPECT_EQ(reply({}, {}), R"({"ev":"devices","list":[]})");
}

// An id that fills every byte of the library's id and the longest name the
// library holds, both escaped at their largest: the entry still fits, whole.
TEST(DevicesReply, TheLargestEntryStaysWholeJson) {
  ma_device_info info{};
  memset(&info.id, '"', sizeof info.id);
  memset(info.name, '\x01', sizeof info.name - 1);
  std::vector<ma_device_info> infos(3, info);
  json j = json::parse(reply(infos, {"aggregate", "aggregate", "aggregate"}));
  ASSERT_EQ(j["list"].size(), 3u);
  for (const json& d : j["list"]) EXPECT_EQ(d["transport"], "aggregate");
}

}  // namespace
