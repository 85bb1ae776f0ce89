#pragma once

#include <mutex>

namespace orvane_core_base::numeric {

// A process-wide boolean that is true when its environment variable is present (any value, the empty
// string included). Read once on first use, thread-safely; later changes of the environment are ignored.
class EnvSwitch {
public:
  explicit constexpr EnvSwitch(const char* variable) : variable_(variable) {}
  EnvSwitch(const EnvSwitch&) = delete;
  EnvSwitch& operator=(const EnvSwitch&) = delete;

  bool get() const;
  explicit operator bool() const { return get(); }
  const char* variable() const { return variable_; }

private:
  const char* variable_;
  mutable std::once_flag once_;
  mutable bool value_ = false;
};

}  // namespace orvane_core_base::numeric
