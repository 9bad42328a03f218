#include "bridge/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/environment.h"

namespace zun {
namespace {

TEST(Addresses, AnOwlOfAnotherMachineIsIdAtMachine) {
  const struct {
    std::string text;
    std::optional<OwlAddress> address;
  } cases[] = {
      {"builder", OwlAddress{"builder", ""}},
      {"builder@gpu-box", OwlAddress{"builder", "gpu-box"}},
      {"caf\xC3\xA9@m\xC3\xA4schine", OwlAddress{"caf\xC3\xA9", "m\xC3\xA4schine"}},
      {"builder@", std::nullopt},
      {"@gpu-box", std::nullopt},
      {"a@b@c", std::nullopt},
      {"a/b@c", std::nullopt},
      {"a@.hidden", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_address(c.text), c.address) << c.text;
  }
}

TEST(Addresses, AHostNameBecomesAMachineName) {
  const struct {
    std::string host;
    std::string machine;
  } cases[] = {
      {"gpu-box", "gpu-box"},
      {"GPU-Box.example.org", "gpu-box"},
      {"ip-10-0-0-5.ec2.internal", "ip-10-0-0-5"},
      {"my laptop", "my-laptop"},
      {"--odd", "odd"},
      {"", "machine"},
      {".", "machine"},
      {"\xFF\xFE", "machine"},  // not UTF-8
      {std::string(70, 'a'), std::string(64, 'a')},
      {"\xE6\x97\xA5" + std::string(70, 'a'), "\xE6\x97\xA5" + std::string(63, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_id(c.host), c.machine) << c.host;
  }
  EXPECT_FALSE(machine_id(host_name()).empty());
}

// Every name travels as a token that NATS takes in a subject and as a key, and comes back as it
// was; no two names share a token, and only tokens that the encoding makes read back.
TEST(Addresses, NamesTravelAsTokensThatReadBack) {
  const struct {
    std::string name;
    std::string token;
  } cases[] = {
      {"builder", "builder"},       {"gpu_box-2", "gpu_box-2"},   {"a.b", "a=2Eb"},
      {"a*>", "a=2A=3E"},           {"two words", "two=20words"}, {"x=y", "x=3Dy"},
      {"caf\xC3\xA9", "caf=C3=A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nats_token(c.name), c.token) << c.name;
    EXPECT_EQ(from_nats_token(c.token), c.name) << c.token;
  }
  for (const std::string token : {"a=2", "a=", "a=2e", "a=41", "a.b", "a b", "a=ZZ"}) {
    EXPECT_EQ(from_nats_token(token), std::nullopt) << token;
  }
}

}  // namespace
}  // namespace zun
