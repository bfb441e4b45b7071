#include "agent/link/tls.hpp"

#include <fmt/format.h>
#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "base/trust.hpp"

namespace tarnwick::link {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string mbedtls_text(int r) {
  char text[200];
  mbedtls_strerror(r, text, sizeof text);
  return text;
}

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int v) const override {
    if (v == MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED) {
      return "certificate verify failed (no certificate authority is trusted)";
    }
    if (v < 0) return mbedtls_text(v);
    char info[512];
    const int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", static_cast<uint32_t>(v));
    // One line per finding; joined on one line, without mbed TLS's capitals.
    std::vector<std::string> findings;
    for (std::string_view rest(info, n > 0 ? static_cast<std::size_t>(n) : 0); !rest.empty();) {
      const auto end = rest.find('\n');
      std::string line(base::trim_space(rest.substr(0, end)));
      if (!line.empty()) {
        line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
        findings.push_back(std::move(line));
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (findings.empty()) return "certificate verify failed";
    return fmt::format("certificate verify failed ({})", fmt::join(findings, "; "));
  }
};

// Every certificate in `dir` under a hashed name, as OpenSSL finds them.
int load_folder(mbedtls_x509_crt* into, const std::string& dir) {
  std::error_code ec;
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    if (!base::tls::hashed_name(entry.path().filename()) || !entry.is_regular_file(ignored)) {
      continue;
    }
    if (mbedtls_x509_crt_parse_file(into, entry.path().c_str()) >= 0) ++loaded;
  }
  return loaded;
}

// Whether the certificate's subject alternative names hold the address `ip`
// (4 or 16 bytes). mbed TLS keeps only the names among them.
bool names_address(const mbedtls_x509_crt& crt, const std::string& ip) {
  unsigned char* p = crt.v3_ext.p;
  if (p == nullptr) return false;
  const unsigned char* const end = p + crt.v3_ext.len;
  std::size_t len = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
    return false;
  while (p < end) {
    unsigned char* ext = p;
    std::size_t ext_len = 0;
    if (mbedtls_asn1_get_tag(&ext, end, &ext_len,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
      return false;
    const unsigned char* const ext_end = ext + ext_len;
    p = ext + ext_len;
    std::size_t oid_len = 0;
    if (mbedtls_asn1_get_tag(&ext, ext_end, &oid_len, MBEDTLS_ASN1_OID) != 0) return false;
    const std::string_view oid(reinterpret_cast<const char*>(ext), oid_len);
    ext += oid_len;
    if (oid != std::string_view(MBEDTLS_OID_SUBJECT_ALT_NAME,
                                MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME)))
      continue;
    int critical = 0;
    (void)mbedtls_asn1_get_bool(&ext, ext_end, &critical);
    std::size_t value_len = 0;
    if (mbedtls_asn1_get_tag(&ext, ext_end, &value_len, MBEDTLS_ASN1_OCTET_STRING) != 0)
      return false;
    const unsigned char* const value_end = ext + value_len;
    std::size_t names_len = 0;
    if (mbedtls_asn1_get_tag(&ext, value_end, &names_len,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
      return false;
    const unsigned char* const names_end = ext + names_len;
    while (ext < names_end) {
      const unsigned char tag = *ext++;
      std::size_t name_len = 0;
      if (mbedtls_asn1_get_len(&ext, names_end, &name_len) != 0) return false;
      // iPAddress [7], primitive.
      if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && name_len == ip.size() &&
          std::memcmp(ext, ip.data(), name_len) == 0)
        return true;
      ext += name_len;
    }
  }
  return false;
}

// Whether `crt` is one of the certificates `conf` trusts (the chain checked
// ends at that very certificate), not one the server sent.
bool trust_anchor(const mbedtls_ssl_config& conf, const mbedtls_x509_crt* crt) {
  for (const mbedtls_x509_crt* a = conf.ca_chain; a != nullptr && a->raw.p != nullptr;
       a = a->next) {
    if (a == crt) return true;
  }
  return false;
}

bool self_issued(const mbedtls_x509_crt& crt) {
  return crt.issuer_raw.len == crt.subject_raw.len &&
         std::memcmp(crt.issuer_raw.p, crt.subject_raw.p, crt.subject_raw.len) == 0;
}

bool anchored(const mbedtls_ssl_config& conf, mbedtls_x509_crt* crt);

// Above the certificate being checked (depth 0), the same rule.
int check_anchor(void* conf, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags) {
  if (depth > 0 && !anchored(*static_cast<const mbedtls_ssl_config*>(conf), crt)) {
    *flags |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  }
  return 0;
}

// Whether a chain that mbed TLS ends at `crt` ends where OpenSSL, and with it
// libcurl, would end it too. mbed TLS stops at the first trusted certificate
// it reaches; OpenSSL goes on through the trusted ones to a self-signed
// authority, so that a server's own certificate or an intermediate one,
// trusted alone, is no authority.
bool anchored(const mbedtls_ssl_config& conf, mbedtls_x509_crt* crt) {
  if (!trust_anchor(conf, crt) || self_issued(*crt)) return true;
  std::uint32_t flags = 0;
  return mbedtls_x509_crt_verify_with_profile(crt, conf.ca_chain, nullptr, conf.cert_profile,
                                              nullptr, &flags, &check_anchor,
                                              const_cast<mbedtls_ssl_config*>(&conf)) == 0;
}

}  // namespace

const boost::system::error_category& tls_category() {
  static const TlsCategory category;
  return category;
}

TlsConfig::TlsConfig() {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_x509_crt_init(&trust_);
  mbedtls_ssl_config_init(&conf_);
}

TlsConfig::~TlsConfig() {
  mbedtls_ssl_config_free(&conf_);
  mbedtls_x509_crt_free(&trust_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

base::Status TlsConfig::load(const base::tls::Sources& trust) {
  static constexpr std::string_view kPersonal = "tarnwick-agent tls";
  if (const int r = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                          reinterpret_cast<const unsigned char*>(kPersonal.data()),
                                          kPersonal.size());
      r != 0) {
    return base::fail("seeding the random generator: " + mbedtls_text(r));
  }
  if (const int r = mbedtls_ssl_config_defaults(
          &conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
      r != 0) {
    return base::fail(mbedtls_text(r));
  }
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);

  int loaded = 0;
  for (const auto& file : trust.files) {
    if (const int r = mbedtls_x509_crt_parse_file(&trust_, file.c_str()); r < 0) {
      return base::fail(fmt::format("the certificates in {}: {}", file, mbedtls_text(r)));
    }
    ++loaded;
  }
  for (const auto& dir : trust.folders) loaded += load_folder(&trust_, dir);
  // With no authority at all, every handshake fails its certificate check.
  if (loaded > 0) mbedtls_ssl_conf_ca_chain(&conf_, &trust_, nullptr);
  return {};
}

base::Result<std::shared_ptr<const TlsConfig>> ClientTLS() {
  static std::mutex mu;
  static std::shared_ptr<const TlsConfig> shared;
  static std::string made_for;
  const auto trust = base::tls::trusted();
  // What the configuration was made from: the sources, and their files' times.
  std::string made;
  for (const auto& file : trust.files) {
    made += file + "\n";
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0) {
      made += fmt::format("{}.{}\n", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
  }
  for (const auto& dir : trust.folders) made += "dir " + dir + "\n";
  std::lock_guard lock(mu);
  if (shared && made_for == made) return shared;
  auto config = std::make_shared<TlsConfig>();
  if (auto ok = config->load(trust); !ok) return base::fail(ok.error());
  shared = std::move(config);
  made_for = std::move(made);
  return shared;
}

void TlsStream::init() {
  mbedtls_ssl_init(&ssl_);
  ssl_ready_ = mbedtls_ssl_setup(&ssl_, config_->get()) == 0;
  mbedtls_ssl_set_bio(&ssl_, this, &TlsStream::send, &TlsStream::receive, nullptr);
  mbedtls_ssl_set_verify(&ssl_, &TlsStream::verify, this);
}

TlsStream::~TlsStream() { mbedtls_ssl_free(&ssl_); }

error_code TlsStream::set_server(const std::string& host, bool ip) {
  if (!ip) {
    ip_.clear();
    const int r = mbedtls_ssl_set_hostname(&ssl_, host.c_str());
    server_set_ = r == 0;
    return r == 0 ? error_code() : error_code(r, tls_category());
  }
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return ec;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    ip_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    ip_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  server_set_ = true;
  return {};
}

int TlsStream::write(std::size_t n) {
  if (!ssl_ready_) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  const int r = mbedtls_ssl_write(&ssl_, plain_.data(), n);
  // The sending side takes every record whole: nothing is ever left to retry.
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  return r;
}

int TlsStream::close_notify() {
  if (!ssl_ready_) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  return mbedtls_ssl_close_notify(&ssl_);
}

TlsStream::Next TlsStream::handshake_step(error_code* ec) {
  if (!ssl_ready_) {
    *ec = error(MBEDTLS_ERR_SSL_ALLOC_FAILED);
    return Next::Fail;
  }
  const int r = mbedtls_ssl_handshake(&ssl_);
  if (r == 0) return Next::Done;
  if (r == MBEDTLS_ERR_SSL_WANT_READ) return Next::Fill;
  if (r == MBEDTLS_ERR_SSL_WANT_WRITE) return Next::Flush;
  *ec = error(r);
  return Next::Fail;
}

TlsStream::Next TlsStream::read_step(asio::mutable_buffer into, std::size_t* n, error_code* ec) {
  if (!ssl_ready_) {
    *ec = error(MBEDTLS_ERR_SSL_ALLOC_FAILED);
    return Next::Fail;
  }
  const int r = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(into.data()), into.size());
  if (r > 0) {
    *n = static_cast<std::size_t>(r);
    return Next::Done;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_READ) return Next::Fill;
  if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    *ec = asio::error::eof;
  } else {
    *ec = error(r);
  }
  return Next::Fail;
}

error_code TlsStream::error(int r) const {
  if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
    if (flags != 0 && flags <= 0x7fffffff) return {static_cast<int>(flags), tls_category()};
  }
  return {r, tls_category()};
}

int TlsStream::send(void* self, const unsigned char* data, std::size_t n) {
  auto* s = static_cast<TlsStream*>(self);
  s->pending_.append(reinterpret_cast<const char*>(data), n);
  return static_cast<int>(n);
}

int TlsStream::receive(void* self, unsigned char* data, std::size_t n) {
  auto* s = static_cast<TlsStream*>(self);
  if (s->in_.size() == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  const std::size_t take = asio::buffer_copy(asio::buffer(data, n), s->in_.data());
  s->in_.consume(take);
  return static_cast<int>(take);
}

int TlsStream::verify(void* self, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  const auto* s = static_cast<const TlsStream*>(self);
  if (depth == 0 && (!s->server_set_ || (!s->ip_.empty() && !names_address(*crt, s->ip_)))) {
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  }
  if (!anchored(*s->config_->get(), crt)) *flags |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  return 0;
}

}  // namespace tarnwick::link
