// Run-time library loading: dlopen of an absolute path (RTLD_NOW | RTLD_LOCAL), dlsym
// look-ups, dlclose when the handle ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::platform {

class DynamicLibrary {
 public:
  // The error text is the loader's own (dlerror), or empty when it reported none.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of a symbol; the error text as for open.
  std::expected<void*, std::string> symbol(const std::string& name) const;

  template <typename Fn>
  std::expected<Fn*, std::string> function(const std::string& name) const {
    auto s = symbol(name);
    if (!s) return std::unexpected(s.error());
    return reinterpret_cast<Fn*>(*s);
  }

  // Unloads now (also done by the destructor).
  void close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tw::platform
