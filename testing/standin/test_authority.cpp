#include "testing/standin/test_authority.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing::standin {

namespace {

base::Status openssl(std::vector<std::string> args) {
  // A child is started by path.
  args.insert(args.begin(), base::look_path("openssl").value_or("/usr/bin/openssl"));
  Ran ran = run_program(args, {{"OPENSSL_CONF", std::nullopt}});
  if (ran.status != 0) {
    return base::fail(fmt::format("openssl {} failed ({}): {}", args[1], ran.status, ran.err));
  }
  return {};
}

bool is_ip(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string serial() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  raw[0] &= 0x7f;  // a positive number
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return std::string("0x") + hex;
}

constexpr const char* kCurve[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes"};

}  // namespace

base::Result<TestAuthority> TestAuthority::create(const std::string& dir) {
  if (sodium_init() < 0) return base::fail("libsodium cannot start");
  TestAuthority ca;
  ca.dir_ = dir;
  ca.ca_file_ = base::join_path(dir, "ca.pem");
  ca.ca_key_ = base::join_path(dir, "ca.key");
  std::string config = base::join_path(dir, "ca.cnf");
  auto written = base::write_file_atomic(config,
                                         "[req]\n"
                                         "distinguished_name = dn\n"
                                         "prompt = no\n"
                                         "[dn]\n"
                                         "CN = Tarnwick test authority\n"
                                         "[ca]\n"
                                         "basicConstraints = critical, CA:TRUE\n"
                                         "keyUsage = critical, keyCertSign, cRLSign\n"
                                         "subjectKeyIdentifier = hash\n");
  if (!written) return base::fail(written.error());
  std::vector<std::string> args = {"req", "-x509", "-config", config, "-extensions", "ca"};
  args.insert(args.end(), std::begin(kCurve), std::end(kCurve));
  args.insert(args.end(), {"-keyout", ca.ca_key_, "-out", ca.ca_file_, "-days", "2"});
  if (auto made = openssl(args); !made) return base::fail(made.error());
  return ca;
}

base::Result<TlsOptions> TestAuthority::issue(const std::string& stem,
                                              const std::vector<std::string>& names) const {
  if (names.empty()) return base::fail("a certificate needs a name");
  std::string alt;
  int dns = 0, ip = 0;
  for (const auto& name : names) {
    alt += is_ip(name) ? fmt::format("IP.{} = {}\n", ++ip, name)
                       : fmt::format("DNS.{} = {}\n", ++dns, name);
  }
  std::string base = base::join_path(dir_, stem);
  std::string config = base + ".cnf";
  auto written =
      base::write_file_atomic(config, fmt::format("[req]\n"
                                                  "distinguished_name = dn\n"
                                                  "prompt = no\n"
                                                  "[dn]\n"
                                                  "CN = {}\n"
                                                  "[server]\n"
                                                  "basicConstraints = critical, CA:FALSE\n"
                                                  "keyUsage = critical, digitalSignature\n"
                                                  "extendedKeyUsage = serverAuth\n"
                                                  "subjectAltName = @alt\n"
                                                  "authorityKeyIdentifier = keyid\n"
                                                  "[alt]\n"
                                                  "{}",
                                                  names.front(), alt));
  if (!written) return base::fail(written.error());
  std::vector<std::string> request = {"req", "-new", "-config", config};
  request.insert(request.end(), std::begin(kCurve), std::end(kCurve));
  request.insert(request.end(), {"-keyout", base + ".key", "-out", base + ".csr"});
  if (auto made = openssl(request); !made) return base::fail(made.error());
  if (auto signed_ = openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_file_, "-CAkey",
                              ca_key_, "-set_serial", serial(), "-days", "2", "-extfile", config,
                              "-extensions", "server", "-out", base + ".pem"});
      !signed_) {
    return base::fail(signed_.error());
  }
  auto issued = TlsOptions::from_files(base + ".pem", base + ".key");
  if (issued) issued->certificate_pem += chain_pem_;
  return issued;
}

base::Result<TestAuthority> TestAuthority::intermediate(const std::string& stem) const {
  TestAuthority mid;
  mid.dir_ = dir_;
  const std::string base = base::join_path(dir_, stem);
  mid.ca_file_ = base + ".pem";
  mid.ca_key_ = base + ".key";
  const std::string config = base + ".cnf";
  auto written =
      base::write_file_atomic(config, fmt::format("[req]\n"
                                                  "distinguished_name = dn\n"
                                                  "prompt = no\n"
                                                  "[dn]\n"
                                                  "CN = Tarnwick test {}\n"
                                                  "[ca]\n"
                                                  "basicConstraints = critical, CA:TRUE\n"
                                                  "keyUsage = critical, keyCertSign, cRLSign\n"
                                                  "subjectKeyIdentifier = hash\n"
                                                  "authorityKeyIdentifier = keyid\n",
                                                  stem));
  if (!written) return base::fail(written.error());
  std::vector<std::string> request = {"req", "-new", "-config", config};
  request.insert(request.end(), std::begin(kCurve), std::end(kCurve));
  request.insert(request.end(), {"-keyout", mid.ca_key_, "-out", base + ".csr"});
  if (auto made = openssl(request); !made) return base::fail(made.error());
  if (auto signed_ = openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_file_, "-CAkey",
                              ca_key_, "-set_serial", serial(), "-days", "2", "-extfile", config,
                              "-extensions", "ca", "-out", mid.ca_file_});
      !signed_) {
    return base::fail(signed_.error());
  }
  auto own = base::read_file(mid.ca_file_);
  if (!own) return base::fail(own.error());
  mid.chain_pem_ = *own + chain_pem_;
  return mid;
}

}  // namespace tarnwick::testing::standin
