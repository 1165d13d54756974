#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "example/example.h"

namespace example {

std::string Signatures::HmacSign(std::string key, std::string msg) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tagLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), tag, &tagLen);
  std::string out(4 * ((tagLen + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), tag, static_cast<int>(tagLen));
  out.resize(static_cast<size_t>(n));
  return out;
}

dazevo::Failure Signatures::HmacVerify(std::string key, std::string msg, std::string sig) {
  if (HmacSign(std::move(key), std::move(msg)) != sig) return dazevo::Error{"badSig", "signature mismatch"};
  return {};
}

}  // namespace example
