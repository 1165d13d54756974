#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>

#include "example/example.h"

namespace example {
namespace {

#define ZZ_STR2(x) #x
#define ZZ_STR(x) ZZ_STR2(x)

// libcrypto, loaded on the first signature: a server that is never asked for one does not map it,
// which keeps about 1.4 MB out of its resident size.
struct Crypto {
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_EncodeBlock) encodeBlock = nullptr;
  std::string failure;  // why it could not be loaded, if it could not
};

const Crypto& crypto() {
  static const Crypto c = [] {
    Crypto k;
    const char* name = "libcrypto.so." ZZ_STR(OPENSSL_VERSION_MAJOR);
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    // Texts built by appending: g++ 12 at -O2 misreads a concatenation with a temporary here
    // (-Warray-bounds).
    if (!lib) {
      const char* why = dlerror();
      k.failure = "loading libcrypto: ";
      k.failure += why ? why : name;
      return k;
    }
    k.hmac = reinterpret_cast<decltype(&::HMAC)>(dlsym(lib, "HMAC"));
    k.sha256 = reinterpret_cast<decltype(&::EVP_sha256)>(dlsym(lib, "EVP_sha256"));
    k.encodeBlock = reinterpret_cast<decltype(&::EVP_EncodeBlock)>(dlsym(lib, "EVP_EncodeBlock"));
    if (!k.hmac || !k.sha256 || !k.encodeBlock) {
      k.failure = "loading libcrypto: ";
      k.failure += name;
      k.failure += " lacks HMAC";
    }
    return k;
  }();
  return c;
}

}  // namespace

std::string Signatures::HmacSign(std::string key, std::string msg) {
  const Crypto& c = crypto();
  if (!c.failure.empty()) throw dazevo::InternalServerError{"crypto", c.failure};
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tagLen = 0;
  c.hmac(c.sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), tag, &tagLen);
  std::string out(4 * ((tagLen + 2) / 3), '\0');
  int n = c.encodeBlock(reinterpret_cast<unsigned char*>(out.data()), tag, static_cast<int>(tagLen));
  out.resize(static_cast<size_t>(n));
  return out;
}

dazevo::Failure Signatures::HmacVerify(std::string key, std::string msg, std::string sig) {
  if (HmacSign(std::move(key), std::move(msg)) != sig) return dazevo::Error{"badSig", "signature mismatch"};
  return {};
}

}  // namespace example
