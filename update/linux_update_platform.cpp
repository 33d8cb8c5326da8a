/*
 * Checks downloaded installers and the staged helper on Linux. verify_signature finds the
 * signature trailer at the file's end and parses its CMS signature. It streams only the signed
 * bytes through a custom OpenSSL BIO into check_trust, which checks the signature, builds the
 * signer's chain to the configured anchors and checks the certificate's usage. It then matches the
 * signer's common name against publisher_allow_list. Trust failures become status codes named by
 * authenticode_reason. promote_helper_update re-checks the pin and the signature of the staged
 * helper, then swaps it in by renames, keeping the old one as helper.previous until the swap
 * succeeds.
 */
#include "update/linux_update_platform.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "session/endpoints.hpp"
#include "update/installer_launch.hpp"
#include "update/signed_file.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

// Names are compared as whole strings, so each punctuation variant a certificate may carry is
// listed on its own; the vector is built once, on the first call.
const std::vector<std::string>& publisher_allow_list() {
  static const std::vector<std::string> names = {"Vantrell Inc",   "Sorrelby Inc",  "Vantrell Inc.",
                                                 "Sorrelby Inc.",  "Vantrell, Inc", "Sorrelby, Inc",
                                                 "Vantrell, Inc.", "Sorrelby, Inc."};
  return names;
}

// Two chain codes share one name, and an unknown status still gets a stable name: a fixed prefix
// followed by the code as eight lowercase hex digits, so 0x1 ends in 00000001.
std::string authenticode_reason(std::uint32_t status) {
  switch (status) {
    case 0x80092026:
      return "authenticode_blocked_by_security_settings";
    case 0x80096010:
      return "authenticode_bad_digest";
    case 0x800B0004:
      return "authenticode_subject_not_trusted";
    case 0x800B0100:
      return "authenticode_no_signature";
    case 0x800B0101:
      return "authenticode_certificate_expired";
    case 0x800B0107:
    case 0x800B010A:
      return "authenticode_certificate_chain_failed";
    case 0x800B0109:
      return "authenticode_untrusted_root";
    case 0x800B010C:
      return "authenticode_certificate_revoked";
    case 0x800B010E:
      return "authenticode_revocation_check_failed";
    case 0x800B0110:
      return "authenticode_certificate_wrong_usage";
    case 0x800B0111:
      return "authenticode_explicit_distrust";
    default:
      return fmt::format("authenticode_wintrust_{:08x}", status);
  }
}

namespace {

// Deleters for std::unique_ptr, so each OpenSSL object and the file are released on every early
// return; certs_free also frees each certificate held in the stack.
struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct file_close {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct cms_free {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct store_free {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct store_ctx_free {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct certs_free {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Folds the verifier's error into the few statuses reported: both out-of-period cases count as
// expired, the missing-issuer and self-signed cases as an untrusted root, and any other error as a
// chaining failure.
std::uint32_t status_of_verify_error(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return trust_status::expired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return trust_status::untrusted_root;
    case X509_V_ERR_CERT_REVOKED:
      return trust_status::revoked;
    case X509_V_ERR_INVALID_PURPOSE:
      return trust_status::wrong_usage;
    default:
      return trust_status::chaining;
  }
}

// A source of the first `left` bytes of a file, read as the signature check asks
// for them: an installer is never held whole.
struct bounded_file {
  std::FILE* file = nullptr;
  // Counts down as bounded_read consumes bytes; at 0 the BIO reports end of data, so the trailer
  // after the signed content is never fed to the signature check.
  std::uint64_t left = 0;
};

// Hands out at most `size` bytes and never more than `left`, so reading stops exactly at
// content_size. Example: left 10 and size 4096 asks fread for 10 bytes, left becomes 0, and the
// next call returns 0 as the end.
int bounded_read(BIO* b, char* out, int size) {
  auto* source = static_cast<bounded_file*>(BIO_get_data(b));
  if (source->left == 0 || size <= 0) return 0;
  const std::size_t wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source->left));
  const std::size_t got = std::fread(out, 1, wanted, source->file);
  // A file cut short is no content that was signed.
  if (got == 0) return -1;
  source->left -= got;
  return static_cast<int>(got);
}

// Answers only end-of-data and flush; every other control returns 0 as unsupported.
long bounded_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_EOF:
      return static_cast<bounded_file*>(BIO_get_data(b))->left == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// The method table is built once and kept for the process. It has no create or destroy callback,
// so the caller must set the data pointer and the init flag itself.
BIO_METHOD* bounded_file_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bounded file");
    BIO_meth_set_read(m, bounded_read);
    BIO_meth_set_ctrl(m, bounded_ctrl);
    return m;
  }();
  return method;
}

// The trust step: 0 when `content` matches the signature and the signer's chain
// ends in a trust anchor, else the status.
std::uint32_t check_trust(BIO* content, CMS_ContentInfo* cms, const std::string& anchors) {
  // The signature over the content first, without the chain: a mismatch is a bad digest.
  if (CMS_verify(cms, nullptr, nullptr, content, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) !=
      1) {
    ERR_clear_error();
    return trust_status::bad_digest;
  }
  std::unique_ptr<STACK_OF(X509), certs_free> signers(nullptr);
  // CMS_get0_signers returns a new stack whose certificates stay owned by `cms`, so only the stack
  // is freed, and `signer` stays usable while `cms` lives.
  STACK_OF(X509)* signer_list = CMS_get0_signers(cms);
  if (!signer_list || sk_X509_num(signer_list) < 1) {
    sk_X509_free(signer_list);
    return trust_status::no_signature;
  }
  X509* signer = sk_X509_value(signer_list, 0);
  sk_X509_free(signer_list);

  std::unique_ptr<X509_STORE, store_free> store(X509_STORE_new());
  // With no anchors file the store stays empty and no chain can end in an anchor. The load result
  // is not checked; ERR_clear_error drops anything it queued so that later error lookups do not
  // see it.
  if (!anchors.empty()) X509_STORE_load_file(store.get(), anchors.c_str());
  ERR_clear_error();
  // Certificates embedded in the signature serve only as intermediates; a chain must still end in
  // one of the store's anchors.
  std::unique_ptr<STACK_OF(X509), certs_free> chain(CMS_get1_certs(cms));
  std::unique_ptr<X509_STORE_CTX, store_ctx_free> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, chain.get()) != 1)
    return trust_status::chaining;
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return status_of_verify_error(error);
  }
  // A certificate limited to other uses does not sign code.
  const std::uint32_t usage = X509_get_extended_key_usage(signer);
  // UINT32_MAX means the certificate carries no extended key usage, which is accepted; otherwise
  // code signing must be among its usages.
  if (usage != UINT32_MAX && !(usage & XKU_CODE_SIGN)) return trust_status::wrong_usage;
  return 0;
}

// Takes the subject's first common-name entry, converted to UTF-8; the result is empty when there
// is no such entry or the conversion fails, and the caller treats that as a failure.
std::string common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

// An empty anchors path is replaced by the endpoint entry here, once, so later changes to that
// entry are not seen.
linux_update_platform::linux_update_platform(std::string trust_anchors, std::string work_dir)
    : m_trust_anchors(trust_anchors.empty() ? pelmo::session::endpoints::get("update_signing_ca")
                                            : std::move(trust_anchors)),
      m_work_dir(std::move(work_dir)) {}

std::string linux_update_platform::file_version(const std::string& path) {
  return signed_file_version(path);
}

// The checks run in a fixed order and stop at the first failure, each with its own reason:
// trailer, signature parse, trust, signer info, signer certificate, name, allow list. Only trust
// statuses go through authenticode_reason; the other steps set their text directly.
bool linux_update_platform::verify_signature(const std::string& path, spdlog::logger& log,
                                             std::string& reason) {
  reason.clear();
  signed_trailer trailer;
  std::uint32_t status = 0;
  std::unique_ptr<CMS_ContentInfo, cms_free> cms;
  // The file is opened separately from read_signed_trailer so that the BIO can stream the content
  // from the start of the file.
  std::unique_ptr<std::FILE, file_close> file(std::fopen(path.c_str(), "rb"));
  if (!file || !read_signed_trailer(path, trailer)) {
    status = trust_status::no_signature;
  } else {
    const auto* der = reinterpret_cast<const unsigned char*>(trailer.signature.data());
    cms.reset(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(trailer.signature.size())));
    if (!cms) {
      ERR_clear_error();
      reason = "signature_query_failed";
      log.error("Failed to create query object for update");
      return false;
    }
    // `source` lives on this frame and the BIO only points at it, so the BIO must not be read
    // after this block ends.
    bounded_file source{file.get(), trailer.content_size};
    std::unique_ptr<BIO, bio_free> content(BIO_new(bounded_file_method()));
    if (!content) {
      status = trust_status::bad_digest;
    } else {
      BIO_set_data(content.get(), &source);
      BIO_set_init(content.get(), 1);
      status = check_trust(content.get(), cms.get(), m_trust_anchors);
    }
  }
  if (status != 0) {
    reason = authenticode_reason(status);
    log.error("Failed to verify signature of update, status: {}, reason: {}",
              static_cast<std::int32_t>(status), reason);
    return false;
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) < 1) {
    reason = "signer_info_failed";
    log.error("Failed to get signer information for update");
    return false;
  }
  X509* signer = nullptr;
  // Uses the certificate attached to the first signer info, which is where the allow-list name is
  // taken from.
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &signer, nullptr, nullptr);
  if (!signer) {
    reason = "signer_certificate_not_found";
    log.error("Failed to get signer's certificate for update");
    return false;
  }
  const std::string name = common_name(signer);
  if (name.empty()) {
    reason = "signer_name_size_failed";
    log.error("Failed to get signer name's size for update");
    return false;
  }
  const auto& allowed = publisher_allow_list();
  // The match is exact and case-sensitive; a name that differs only in case or spacing is refused
  // and logged as it was found.
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    reason = "signer_cn_not_allowed";
    log.error("Failed to verify signer's name for update, was \"{}\"", name);
    return false;
  }
  return true;
}

// Runs the same checks and drops the reason.
bool linux_update_platform::verify(const std::string& path, spdlog::logger& log) {
  std::string reason;
  return verify_signature(path, log, reason);
}

// exists with an error code returns false on errors such as denied access, so those count as no
// staged helper.
bool linux_update_platform::has_helper_update() {
  std::error_code ec;
  return fs::exists(fs::path(m_work_dir) / "helper_update" / "helper", ec);
}

bool linux_update_platform::promote_helper_update(spdlog::logger& log) {
  // Nothing staged counts as success.
  if (!has_helper_update()) return true;
  const fs::path root(m_work_dir);
  const fs::path staged = root / "helper_update";
  const fs::path installed = root / "helper";
  const fs::path previous = root / "helper.previous";
  std::error_code ec;
  std::error_code ignored;
  // Only the helper that was verified and pinned, unchanged and still signed,
  // replaces the one in use; a bad one goes and the installed helper stays.
  std::string reason;
  // The pin check runs first, so a file changed after download is refused without parsing its
  // signature.
  if (!staged_installer_matches_pin(m_work_dir, "helper_update/helper"))
    reason = "not the file that was verified";
  else if (!verify_signature((staged / "helper").string(), log, reason))
    reason = "signature check failed: " + reason;
  if (!reason.empty()) {
    log.error("Discarding the staged helper update: {}", reason);
    fs::remove_all(staged, ignored);
    return false;
  }
  // The installed helper is moved aside, not deleted, until the new one is in place.
  fs::remove_all(previous, ignored);
  // symlink_status lets a dangling link at `installed` count as present, so it is moved aside as
  // well.
  const bool had_helper = fs::exists(fs::symlink_status(installed, ignored));
  // If this rename fails, ec stays set and the second rename is skipped.
  if (had_helper) fs::rename(installed, previous, ec);
  if (!ec) fs::rename(staged, installed, ec);
  if (ec) {
    log.error("Failed to promote the helper update: {}", ec.message());
    // The old helper is restored only when nothing landed at `installed`, which undoes a half-done
    // swap.
    if (had_helper && !fs::exists(fs::symlink_status(installed, ignored)))
      fs::rename(previous, installed, ignored);
    return false;
  }
  // The previous helper is deleted only after the new one is in place.
  fs::remove_all(previous, ignored);
  return true;
}

// A fixed relative path, not joined with the working folder.
std::string linux_update_platform::helper_path() { return "helper/helper"; }

}  // namespace pelmo::update
