// dlopen / dlsym / dlclose behind DynamicLibrary.
#include "platform/dynlib/dynlib.hpp"

#include <dlfcn.h>

#include <utility>

namespace tw::platform {
namespace {

// dlerror's state is per thread, so reading it right after the call is safe.
std::string last_dl_error() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string();
}

}  // namespace

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  (void)::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return std::unexpected(last_dl_error());
  return DynamicLibrary(h);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

std::expected<void*, std::string> DynamicLibrary::symbol(const std::string& name) const {
  if (handle_ == nullptr) return std::unexpected(std::string("library is closed"));
  (void)::dlerror();
  void* s = ::dlsym(handle_, name.c_str());
  if (s == nullptr) {
    std::string err = last_dl_error();
    // A symbol whose value is really null is not an error in dlsym's terms, but no
    // caller here can use one.
    return std::unexpected(err);
  }
  return s;
}

}  // namespace tw::platform
