// Sorted registries with unique keys: windows and page callbacks by number
// (TOrderList), host objects and windows by name (TStrOrderList).
//
// Each list keeps its entries twice, in an array sorted by key (searched by
// bisection) and as a doubly linked chain in the same order, so owners can
// walk neighbours without the array. The lists never own the data they hold
// unless the owner installs a dispose callback (or calls ClearWithFreeData).
// No operation locks; an owner that shares a list between threads brackets
// each use with Lock/UnLock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostara {

template <class K>
struct TOrderNode {
  TOrderNode* Left = nullptr;   // previous entry in key order
  TOrderNode* Right = nullptr;  // next entry in key order
  K Key{};
  void* Data = nullptr;
};

using TOrderListNode = TOrderNode<int64_t>;
using TStrOrderListNode = TOrderNode<std::string>;

// Called for an entry's data when it leaves the list (if installed).
using TDisposeData = std::function<void(void*)>;

// The shared implementation; `K` is compared with < and == (int64 as signed
// numbers, std::string byte by byte as unsigned bytes, shorter first).
template <class K>
class TOrderListBase {
 public:
  using Node = TOrderNode<K>;

  TOrderListBase() = default;
  TOrderListBase(const TOrderListBase&) = delete;
  TOrderListBase& operator=(const TOrderListBase&) = delete;
  ~TOrderListBase() { Clear(); }

  void Lock() { lock_.lock(); }
  void UnLock() { lock_.unlock(); }

  // True with the entry's node when the key exists; otherwise false with
  // the entry the key would follow (nullptr when it would come first).
  bool Search(const K& key, Node*& node) const {
    int index = -1;
    return Find(key, index, node);
  }
  // Index of the key, -1 when absent.
  int FindPos(const K& key) const {
    Node* node = nullptr;
    int index = -1;
    return Find(key, index, node) ? index : -1;
  }

  // False (and no change) when the key exists.
  bool InsertNode(const K& key, void* data) {
    Node* after = nullptr;
    int index = -1;
    if (Find(key, index, after)) return false;
    auto node = std::make_unique<Node>();
    node->Key = key;
    node->Data = data;
    Node* raw = node.get();
    if (after == nullptr) {
      raw->Right = list_.empty() ? nullptr : list_.front().get();
      if (raw->Right != nullptr) raw->Right->Left = raw;
      list_.insert(list_.begin(), std::move(node));
    } else {
      raw->Left = after;
      raw->Right = after->Right;
      if (raw->Right != nullptr) raw->Right->Left = raw;
      after->Right = raw;
      list_.insert(list_.begin() + index + 1, std::move(node));
    }
    return true;
  }

  // Removes the key's entry; the dispose callback runs on its data only
  // when `dispose` is true. False when the key is absent.
  bool Delete(const K& key, bool dispose = true) {
    void* data = nullptr;
    if (!Unlink(key, data)) return false;
    if (dispose && disposeData_) disposeData_(data);
    return true;
  }

  // Every entry: the dispose callback on its data when set, then the node.
  void Clear() {
    std::vector<std::unique_ptr<Node>> old;
    old.swap(list_);
    if (disposeData_) {
      for (auto& node : old) disposeData_(node->Data);
    }
  }

  // Frees every entry's data with std::free (the data must come from
  // malloc) instead of the callback; returns the number of entries removed.
  int ClearWithFreeData() {
    std::vector<std::unique_ptr<Node>> old;
    old.swap(list_);
    for (auto& node : old) std::free(node->Data);
    return static_cast<int>(old.size());
  }

  // The node at `index` in key order; throws std::out_of_range outside.
  Node* Items(int index) const { return list_.at(static_cast<size_t>(index)).get(); }
  int Count() const { return static_cast<int>(list_.size()); }

  const TDisposeData& DisposeData() const { return disposeData_; }
  void SetDisposeData(TDisposeData dispose) { disposeData_ = std::move(dispose); }

 protected:
  // Unlinks the key's entry from chain and array and hands back its data.
  bool Unlink(const K& key, void*& data) {
    Node* node = nullptr;
    int index = -1;
    if (!Find(key, index, node)) return false;
    if (node->Left != nullptr) node->Left->Right = node->Right;
    if (node->Right != nullptr) node->Right->Left = node->Left;
    data = node->Data;
    list_.erase(list_.begin() + index);
    return true;
  }

 private:
  const K& KeyAt(int i) const { return list_[static_cast<size_t>(i)]->Key; }
  Node* At(int i) const { return list_[static_cast<size_t>(i)].get(); }

  // Bisection over lo..hi. On a miss `index` is the position after which
  // the key belongs (-1: first) and `node` the entry it follows.
  bool Find(const K& key, int& index, Node*& node) const {
    int lo = 0;
    int hi = Count() - 1;
    for (;;) {
      if (hi < lo) {
        index = -1;
        node = nullptr;
        return false;
      }
      if (key == KeyAt(lo) || key == KeyAt(hi)) {
        index = key == KeyAt(lo) ? lo : hi;
        node = At(index);
        return true;
      }
      if (key < KeyAt(lo)) {
        index = lo - 1;
        node = At(lo)->Left;
        return false;
      }
      if (KeyAt(hi) < key) {
        index = hi;
        node = At(hi);
        return false;
      }
      if (lo >= hi - 1) {
        index = lo;
        node = At(lo);
        return false;
      }
      const int mid = (lo + hi) / 2;
      if (key < KeyAt(mid)) {
        hi = mid - 1;
      } else if (KeyAt(mid) < key) {
        lo = mid;
      } else {
        index = mid;
        node = At(mid);
        return true;
      }
    }
  }

  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<Node>> list_;
  TDisposeData disposeData_;
};

// Signed 64-bit keys.
class TOrderList : public TOrderListBase<int64_t> {
 public:
  bool Insert(void* data, int64_t key) { return InsertNode(key, data); }
  // Removes the entry without the dispose callback and returns its data
  // (nullptr when absent).
  void* Delete2(int64_t key) {
    void* data = nullptr;
    return Unlink(key, data) ? data : nullptr;
  }
};

// Text keys in ordinal (byte, case-sensitive) order.
class TStrOrderList : public TOrderListBase<std::string> {
 public:
  // 1 when added, 0 when the key exists.
  int Insert(const std::string& key, void* data) { return InsertNode(key, data) ? 1 : 0; }
  uint32_t Tag() const { return tag_; }
  void SetTag(uint32_t tag) { tag_ = tag; }

 private:
  uint32_t tag_ = 0;
};

}  // namespace hostara
