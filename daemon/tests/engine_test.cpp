// The engine a machine gets, from what its files show, and what the
// systemd-resolved engine reads of resolved: where /etc/resolv.conf leads,
// the servers of resolved's own configuration, what its links leave out of
// the blocker's reach and the servers the daemon's dnsmasq asks. The
// engine at work, with the real resolved, is system.test_resolved_daemon.
#include "engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_resolved.hpp"
#include "support.hpp"

namespace ramparo::daemon {
namespace {

// The target is stored as given and need not exist: the tests make links whose goal is absent
// under the root, so what they check rests on where a link points. ASSERT_EQ leaves just this
// helper when symlink fails, as it would if the path were already there; the calling test runs on.
void link_to(const std::string& target, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::write_file(path, text);
}

// Each row gets a root of its own, as a link left by one row would stand in the way of the next. A
// row passes when the answer tells whether lookups made through resolv.conf reach resolved.
TEST(ResolvConf, LeadsToTheStubOnlyWhereEveryLookupGoesThere) {
  struct Case {
    const char* what;
    // A row sets either the link or the text. With both null, write would build a string_view from
    // a null pointer.
    const char* link;  // or the file's text
    const char* text;
    bool stub;
  };
  const Case cases[] = {
      {"Ubuntu's and Fedora's link", "../run/systemd/resolve/stub-resolv.conf", nullptr, true},
      {"resolved's static file", "/usr/lib/systemd/resolv.conf", nullptr, true},
      {"resolved's uplink file", "/run/systemd/resolve/resolv.conf", nullptr, false},
      {"NetworkManager's link", "/run/NetworkManager/resolv.conf", nullptr, false},
      {"a file naming the stub", nullptr,
       "# copied\nnameserver 127.0.0.53\noptions edns0 trust-ad\n", true},
      {"a file naming both stubs", nullptr, "nameserver 127.0.0.53\nnameserver 127.0.0.54\n", true},
      {"the stub and another", nullptr, "nameserver 127.0.0.53\nnameserver 192.0.2.1\n", false},
      {"NetworkManager's dnsmasq", nullptr, "nameserver 127.0.0.1\n", false},
      {"no server", nullptr, "search example\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    const std::string resolv = root / "etc/resolv.conf";
    if (c.link) {
      link_to(c.link, resolv);
    } else {
      write(resolv, c.text);
    }
    EXPECT_EQ(ResolvedEngine::resolv_conf_leads_to_stub(resolv), c.stub);
  }
  // With no resolv.conf at all the answer is a plain false, not a failure.
  test::TempDir root;
  EXPECT_FALSE(ResolvedEngine::resolv_conf_leads_to_stub(root / "etc/resolv.conf"));
}

// What runs is shown by files alone: a folder for NetworkManager, a file at the varlink path for
// resolved. The choice then depends on resolv.conf and on the hosts line of nsswitch.conf.
TEST(ChooseEngine, ByWhatRunsAndWhereResolvConfLeads) {
  struct Case {
    const char* what;
    bool network_manager, resolved;
    const char* resolv_link;  // else a file naming 192.0.2.53
    const char* nsswitch;
    std::string engine;
    std::string reason;  // of the engine "none"
  };
  // The rows to compare are the fourth and fifth. They differ in one word of the hosts line,
  // "resolve": without it lookups follow resolv.conf and NetworkManager's engine fits, with it
  // programs ask resolved while resolv.conf names another server, and no engine is chosen.
  const Case cases[] = {
      {"Debian: NetworkManager writes resolv.conf", true, false, nullptr, "hosts: files dns\n",
       "network-manager", ""},
      {"Ubuntu: NetworkManager in front of resolved's stub", true, true,
       "../run/systemd/resolve/stub-resolv.conf", "hosts: files mdns4_minimal dns\n",
       "systemd-resolved", ""},
      {"Fedora: resolved alone, nss-resolve", false, true,
       "../run/systemd/resolve/stub-resolv.conf",
       "hosts: files myhostname resolve [!UNAVAIL=return] dns\n", "systemd-resolved", ""},
      {"resolved installed, NetworkManager's resolv.conf", true, true, nullptr,
       "hosts: files dns\n", "network-manager", ""},
      {"nss-resolve, but resolv.conf past resolved", true, true, nullptr,
       "hosts: files resolve dns\n", "none", "nss-resolve"},
      {"the stub named, resolved not running", true, false,
       "../run/systemd/resolve/stub-resolv.conf", "hosts: files dns\n", "none",
       "systemd-resolved is not running"},
      {"neither", false, false, nullptr, "hosts: files dns\n", "none",
       "NetworkManager is not running, nor is systemd-resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    // The paths are laid out below the temporary root, so the services and files of the machine
    // running the tests play no part.
    auto paths = EnginePaths::under(root.path());
    if (c.network_manager) std::filesystem::create_directories(paths.nm_run_dir);
    // An empty regular file serves as the socket, so the row holds only while the choice looks at
    // the path and does not connect to it.
    if (c.resolved) write(paths.resolved_varlink, "");
    if (c.resolv_link) {
      link_to(c.resolv_link, paths.resolv_conf);
    } else {
      write(paths.resolv_conf, "nameserver 192.0.2.53\n");
    }
    write(paths.nsswitch_conf, c.nsswitch);
    auto engine = choose_engine(paths, EngineTools{});
    EXPECT_EQ(engine->name(), c.engine);
    // The reason is matched as a part of the message, and just for the rows that give one; for the
    // others unusable_reason is not looked at.
    if (!c.reason.empty()) {
      EXPECT_NE(engine->unusable_reason().find(c.reason), std::string::npos)
          << engine->unusable_reason();
    }
  }
}

// The files are spread over /etc, /run and /usr/lib to show that a drop-in's name sets its turn,
// not its folder.
TEST(ResolvedConfiguration, GlobalServersAsResolvedReadsThem) {
  test::TempDir root;
  auto paths = EnginePaths::under(root.path());
  write(paths.resolved_conf,
        "[Resolve]\n"
        "DNS=192.0.2.1 9.9.9.9#dns.quad9.net 192.0.2.2:853\n"
        "FallbackDNS=192.0.2.99\n"
        "[Other]\n"
        "DNS=192.0.2.98\n");
  // Read in the order of their names; an empty DNS= clears what came before.
  write(root / "etc/systemd/resolved.conf.d/20-more.conf",
        "[Resolve]\n DNS = [2001:db8::1]:53 fe80::1%eth0 [2001:db8::2]:5353 not-an-address\n");
  // 10-vendor.conf comes before 20-more.conf though it lies in /usr/lib. Its empty DNS= drops the
  // servers of resolved.conf, so the result starts with its own 192.0.2.3.
  write(root / "usr/lib/systemd/resolved.conf.d/10-vendor.conf",
        "[Resolve]\nDNS=\nDNS=192.0.2.3\n");
  // Hidden by the same name in /etc, and the daemon's own left out.
  write(root / "run/systemd/resolved.conf.d/20-more.conf", "[Resolve]\nDNS=192.0.2.97\n");
  write(paths.resolved_dropin, "[Resolve]\nDNS=\nDNS=127.0.0.77\nDomains=~.\n");
  write(root / "etc/systemd/resolved.conf.d/30-not-conf.txt", "[Resolve]\nDNS=192.0.2.96\n");
  // From 20-more.conf, [2001:db8::1]:53 loses its brackets and default port and fe80::1%eth0 keeps
  // its zone. The server on port 5353 and the word that is no address are left out without
  // spoiling the rest of the line.
  EXPECT_EQ(ResolvedEngine::configured_servers(paths),
            (std::vector<std::string>{"192.0.2.3", "2001:db8::1", "fe80::1%eth0"}));
}

// Builds a link's state by hand, so the test needs no running resolved. A link counts as up unless
// the caller says otherwise.
ResolvedLink link(const char* device, std::vector<std::string> servers,
                  std::vector<ResolvedDomain> domains, bool default_route, bool up = true) {
  ResolvedLink l;
  l.device = device;
  l.servers = std::move(servers);
  l.domains = std::move(domains);
  l.default_route = default_route;
  l.dns_scope = up;
  return l;
}

TEST(ResolvedLinks, WhatTheyLeaveOutAndWhichServersAreAsked) {
  ResolvedState state;
  state.links = {
      link("wlan0", {"192.0.2.1", "2001:db8::1", "fe80::1"}, {}, true),
      link("eth0", {"192.0.2.2", "192.0.2.1"}, {{"home.example", false}}, true),
      link("vpn0", {"198.51.100.4"}, {{"corp.example", true}, {"b.corp.example", true}}, false),
      // Down: resolved asks nothing over it, whatever it carries.
      link("tun1", {"203.0.113.9"}, {{".", true}}, true, /*up=*/false),
      // A link with domains but no server routes nothing.
      link("dummy0", {}, {{"nowhere.example", true}}, false),
  };
  Coverage plain = ResolvedEngine::coverage_of(state);
  EXPECT_EQ(plain.bypass, "");
  // The names come sorted and whatever their flag. b.corp.example stays beside its parent
  // corp.example, and nothing of tun1 or dummy0 appears.
  EXPECT_EQ(plain.not_covered,
            (std::vector<std::string>{"b.corp.example", "corp.example", "home.example"}));
  EXPECT_EQ(ResolvedEngine::upstreams_of(state, {"192.0.2.3", "127.0.0.77", "127.0.0.53"}),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "fe80::1%wlan0", "192.0.2.2",
                                      "192.0.2.3"}));

  // A full tunnel: its ~. ties with the blocker's; its servers are not asked.
  state.links.push_back(link("tun0", {"203.0.113.5"}, {{".", true}}, true));
  Coverage tunnel = ResolvedEngine::coverage_of(state);
  // The space after tun0 ends the device's name, so a longer name such as tun01 would not match.
  EXPECT_NE(tunnel.bypass.find("blocking is bypassed: a VPN on tun0 "), std::string::npos)
      << tunnel.bypass;
  // The root domain is told through bypass and is not added to the list of domains.
  EXPECT_EQ(tunnel.not_covered, plain.not_covered);
  EXPECT_EQ(ResolvedEngine::upstreams_of(state, {}),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "fe80::1%wlan0", "192.0.2.2"}));
}

}  // namespace
}  // namespace ramparo::daemon
