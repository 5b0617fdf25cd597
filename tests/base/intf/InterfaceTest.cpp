/*
 * Exercises reference-counted interfaces on one object that implements two of them, with a global
 * count of living instances to show when it is freed. A query for another interface yields a
 * further holder of the same object, so the object lives until its last holder goes, whichever
 * interface that holder uses.
 */
#include "base/intf/Interface.h"

#include <gtest/gtest.h>

namespace {

struct IGreeter : intf::IInterface {
  static constexpr intf::GUID IID = {0x1d3f0a10, 0x6c2b, 0x4e0e, {0x9a, 0x51, 0x20, 0x7e, 0x11, 0x42, 0x0c, 0x01}};
  virtual int Greet() = 0;
};

struct ICounter : intf::IInterface {
  static constexpr intf::GUID IID = {0x1d3f0a10, 0x6c2b, 0x4e0e, {0x9a, 0x51, 0x20, 0x7e, 0x11, 0x42, 0x0c, 0x02}};
  virtual int Count() = 0;
};

// TBoth does not implement this one, so a query for it has to fail.
struct IUnrelated : intf::IInterface {
  static constexpr intf::GUID IID = {0x1d3f0a10, 0x6c2b, 0x4e0e, {0x9a, 0x51, 0x20, 0x7e, 0x11, 0x42, 0x0c, 0x03}};
};

int g_alive = 0;

class TBoth final : public intf::TInterfacedObject<IGreeter, ICounter> {
 public:
  TBoth() { ++g_alive; }
  ~TBoth() override { --g_alive; }
  int Greet() override { return 7; }
  int Count() override { return ++n_; }

 private:
  int n_ = 0;
};

TEST(Interface, LastReleaseFreesTheObjectAndQueryFindsEachInterface) {
  {
    intf::IntfPtr<IGreeter> greeter = intf::MakeIntf<TBoth>();
    ASSERT_EQ(g_alive, 1);
    EXPECT_EQ(greeter->Greet(), 7);

    intf::IntfPtr<ICounter> counter = greeter.As<ICounter>();
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->Count(), 1);
    EXPECT_EQ(counter.As<IGreeter>().get(), greeter.get());
    EXPECT_FALSE(greeter.As<IUnrelated>());

    // Identity: IInterface is the same pointer whichever interface asks.
    EXPECT_EQ(greeter.As<intf::IInterface>().get(), counter.As<intf::IInterface>().get());

    greeter.reset();
    EXPECT_EQ(g_alive, 1) << "the counter still holds the object";
    // The count goes on from 1 to 2, so this is still the object that was created first.
    EXPECT_EQ(counter->Count(), 2);
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(Interface, QueryInterfaceReportsErrorsAsCodes) {
  intf::IntfPtr<IGreeter> greeter = intf::MakeIntf<TBoth>();
  // Starting from a non-null value shows that a failed query writes null to the caller's pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(greeter->QueryInterface(IUnrelated::IID, &out), intf::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(greeter->QueryInterface(ICounter::IID, nullptr), intf::E_POINTER);
}

}  // namespace
