/*
 * Keeps one task's export data as separate fields and turns them into a single JSON text, or fills
 * the fields from such a text. The setters store what they get unchecked and mark the built text
 * stale. Build parses the stored texts and serializes again only when that mark is set, then
 * answers the length of the text it keeps.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvTaskDataBuilder.h"

#include <iostream>
#include <nlohmann/json.hpp>

namespace voreltabgup {

namespace {

constexpr const char* kTimePattern = "yyyy-mm-dd hh:nn:ss";

// A JSON value from text; null when the text is not JSON.
nlohmann::ordered_json ValueOf(const std::string& text) {
  // With exceptions turned off, parse reports bad text as a discarded value. An empty text is not
  // JSON either, so SetBody(nullptr) ends up as "body":null.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

std::string Text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

}  // namespace

TEnvTaskExportDataBuilder::TEnvTaskExportDataBuilder(std::string taskId, platform::TDateTime createTime)
    : taskId_(std::move(taskId)), createTime_(createTime) {}

int32_t TEnvTaskExportDataBuilder::GetTag() {
  dirty_ = true;
  return tag_;
}

void TEnvTaskExportDataBuilder::SetTaskID(const char* value) {
  taskId_ = Text(value);
  dirty_ = true;
}

void TEnvTaskExportDataBuilder::SetBody(const char* value) {
  body_ = Text(value);
  dirty_ = true;
}

void TEnvTaskExportDataBuilder::SetParams(const char* value) {
  params_ = Text(value);
  dirty_ = true;
}

void TEnvTaskExportDataBuilder::SetTag(int32_t value) {
  tag_ = value;
  dirty_ = true;
}

void TEnvTaskExportDataBuilder::ClearData() {
  body_ = "{}";
  params_ = "{}";
  tag_ = 0;
  built_.clear();
  dirty_ = true;
}

int32_t TEnvTaskExportDataBuilder::Build(int32_t /*reserved*/) {
  if (dirty_) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    header["taskID"] = taskId_;
    header["createTime"] = platform::FormatDateTime(kTimePattern, createTime_);
    header["tag"] = tag_;
    header["params"] = ValueOf(params_);
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["header"] = std::move(header);
    data["body"] = ValueOf(body_);
    // The dump is compact, and invalid UTF-8 is replaced instead of throwing. The ordered type
    // keeps the members in the order of insertion.
    built_ = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    dirty_ = false;
  }
  return static_cast<int32_t>(built_.size());
}

int32_t TEnvTaskExportDataBuilder::ParseFromJson(const char* json) {
  // Clearing first also marks the built text stale for the new fields. The task id and the
  // creation time survive ClearData, so they keep their old values if parsing fails before
  // reaching them.
  ClearData();
  try {
    const nlohmann::json data = nlohmann::json::parse(Text(json));
    const nlohmann::json& header = data.at("header");
    taskId_ = header.at("taskID").get<std::string>();
    const auto time = platform::ParseDateTime(header.at("createTime").get<std::string>());
    if (!time) throw std::runtime_error("createTime is not a date-time");
    createTime_ = *time;
    tag_ = header.at("tag").get<int32_t>();
    params_ = header.at("params").dump();
    body_ = data.at("body").dump();
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "[TEnvTaskExportDataBuilder.ParseFromJson]" << e.what() << '\n';
    return 0;
  }
}

}  // namespace voreltabgup
