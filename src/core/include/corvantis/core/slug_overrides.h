// Adapters installed by hand in place of the ones a project's binding would give: one per project
// slug, and one default for every slug without its own. Registries consult it before reading a
// binding.
//
// Thread-safe: one mutex, held only while the map is read or changed.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvantis::core {

template <class Adapter>
class SlugOverrides {
 public:
  // The slug's override, else the default one, else null.
  std::shared_ptr<Adapter> find(const std::string& slug) const {
    std::lock_guard lock(mutex_);
    if (auto it = by_slug_.find(slug); it != by_slug_.end()) return it->second;
    return default_;
  }

  // Installs `adapter` for `slug`, or with slug nullopt as the default. A null adapter removes it.
  void set(const std::optional<std::string>& slug, std::shared_ptr<Adapter> adapter) {
    std::lock_guard lock(mutex_);
    if (!slug) {
      default_ = std::move(adapter);
    } else if (adapter) {
      by_slug_[*slug] = std::move(adapter);
    } else {
      by_slug_.erase(*slug);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Adapter>, std::less<>> by_slug_;
  std::shared_ptr<Adapter> default_;
};

// The text of an exception caught by `catch (...)`: what() when it is a std::exception.
inline std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace corvantis::core
