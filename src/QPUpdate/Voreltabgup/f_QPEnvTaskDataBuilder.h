// The JSON builder a host hands to an update task for its export data:
//   {"header":{"taskID":..,"createTime":"yyyy-mm-dd hh:nn:ss","tag":n,
//              "params":<params JSON>},"body":<body JSON>}
#pragma once

#include <string>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskInterface.h"
#include "platform/DateTime.h"

namespace voreltabgup {

class TEnvTaskExportDataBuilder final : public intf::TInterfacedObject<IEnvTaskExportDataBuilder> {
 public:
  explicit TEnvTaskExportDataBuilder(std::string taskId, platform::TDateTime createTime = platform::Now());

  const char* GetTaskID() override { return taskId_.c_str(); }
  const char* GetBody() override { return body_.c_str(); }
  int32_t GetBodyLength() override { return static_cast<int32_t>(body_.size()); }
  const char* GetParams() override { return params_.c_str(); }
  double GetCreateTime() override { return createTime_; }
  int32_t GetTag() override;
  void SetTaskID(const char* value) override;
  void SetBody(const char* value) override;
  void SetParams(const char* value) override;
  void SetTag(int32_t value) override;
  void ClearData() override;
  int32_t Build(int32_t reserved) override;
  int32_t ParseFromJson(const char* json) override;

  // The text the last Build made.
  const std::string& BuiltText() const { return built_; }

 private:
  std::string taskId_;
  std::string body_ = "{}";
  std::string params_ = "{}";
  platform::TDateTime createTime_;
  int32_t tag_ = 0;
  std::string built_;
  bool dirty_ = true;
};

}  // namespace voreltabgup
