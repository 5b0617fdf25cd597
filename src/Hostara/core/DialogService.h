// Message boxes of the framework's core go through a replaceable service, so
// the core runs without a display: the browser layer installs one that shows
// a real box; the default writes the message to standard error.
#pragma once

#include <memory>
#include <string>

namespace hostara {

class IDialogService {
 public:
  virtual ~IDialogService() = default;
  // A modal error box (error icon, top-most) with `text` and `caption`;
  // returns when the user has answered it.
  virtual void ShowError(const std::string& text, const std::string& caption) = 0;
};

// Installs `service` (nullptr: the default) and returns the previous one.
std::shared_ptr<IDialogService> SetDialogService(std::shared_ptr<IDialogService> service);
std::shared_ptr<IDialogService> GetDialogService();

}  // namespace hostara
