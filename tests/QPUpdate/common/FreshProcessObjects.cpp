// Every case of this program starts without the process-wide objects of the
// previous one (managers, update root, log settings), as it does when CTest
// runs it alone: they are released when a case ends.
#include <gtest/gtest.h>

#include "QPUpdate/common/ProcessObjects.h"

namespace {

class ReleaseAfterEachCase : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { qpupdate::ReleaseProcessObjects(); }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReleaseAfterEachCase);
  return true;
}();

}  // namespace
