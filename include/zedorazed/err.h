// Error values: a failure is a shared, immutable text; no failure is the empty value.
// Fixed errors of a module are created once and compared by identity. An error value cannot be
// dropped unnoticed: a call that returns one must use it or say why not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class [[nodiscard]] Err {
 public:
  Err() = default;
  static Err New(std::string text) { return Err(std::make_shared<const std::string>(std::move(text))); }

  explicit operator bool() const { return text_ != nullptr; }
  // The error's text; empty for no error.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // Identity: two errors are the same only when one was copied from the other.
  bool operator==(const Err& o) const { return text_ == o.text_; }

 private:
  explicit Err(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};

// End of input; returned by reads that reach the end.
extern const Err ErrEOF;
// The file layer's general errors.
extern const Err ErrNotExist;  // "file does not exist"
extern const Err ErrClosed;    // "file already closed"

}  // namespace base
