// Reference-counted interfaces that cross a module boundary.
//
// Objects handed from one shared library to another (application contexts,
// requests and responses of native calls, update tasks) are abstract classes
// derived from IInterface: the caller holds them through IntfPtr<T>, asks
// for other interfaces of the same object by GUID with QueryInterface, and
// the object frees itself when the last reference goes. Only pure virtual
// functions cross the boundary, so modules built apart agree on the layout.
//
// Inside one module ordinary C++ ownership is used instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace intf {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
};

// Result codes of QueryInterface, as the Windows platform spells them.
using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

// Every interface names its GUID in a static member `IID`.
//   struct IFoo : IInterface { static constexpr GUID IID = {...}; virtual ... };
class IInterface {
 public:
  static constexpr GUID IID = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // Objects go away through Release() only; the destructor is virtual (and
  // declared last, so the three methods above keep the first slots).
  virtual ~IInterface() = default;
};

// Owning pointer to an interface: AddRef on copy, Release on destruction.
template <class T>
class IntfPtr {
 public:
  IntfPtr() = default;
  IntfPtr(std::nullptr_t) {}
  // Takes a new reference to `p`.
  explicit IntfPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  IntfPtr(const IntfPtr& other) : IntfPtr(other.p_) {}
  IntfPtr(IntfPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  IntfPtr(const IntfPtr<U>& other) : IntfPtr(static_cast<T*>(other.get())) {}
  ~IntfPtr() { reset(); }

  IntfPtr& operator=(IntfPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Adopts a pointer whose reference the caller already owns (for example
  // the result of QueryInterface).
  static IntfPtr Adopt(T* p) {
    IntfPtr r;
    r.p_ = p;
    return r;
  }

  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Asks the object for interface U; empty when it has none.
  template <class U>
  IntfPtr<U> As() const {
    void* out = nullptr;
    if (p_ == nullptr || p_->QueryInterface(U::IID, &out) != S_OK || out == nullptr) return {};
    return IntfPtr<U>::Adopt(static_cast<U*>(out));
  }

 private:
  T* p_ = nullptr;
};

// Implements IInterface for a class that implements the interfaces Is...:
//   class TAppContext final : public intf::TInterfacedObject<IAppContext> {...};
// QueryInterface answers IInterface and each of Is (by their IID).
template <class... Is>
class TInterfacedObject : public Is... {
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IInterface::IID) {
      *out = static_cast<IInterface*>(static_cast<First*>(this));
    } else {
      // The first implemented interface whose IID matches answers.
      (void)((iid == Is::IID ? (*out = static_cast<Is*>(this), true) : false) || ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~TInterfacedObject() = default;

 private:
  template <class F, class...>
  struct FirstOf {
    using type = F;
  };
  using First = typename FirstOf<Is...>::type;
  std::atomic<int32_t> refs_{0};
};

// Creates an implementation object and returns its first reference.
template <class T, class... Args>
IntfPtr<T> MakeIntf(Args&&... args) {
  return IntfPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace intf
