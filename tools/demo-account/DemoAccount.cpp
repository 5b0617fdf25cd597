// The demo account module. Vantrel only looks for the file; the account
// service of the page actions joins it later.
namespace demo_account {
int ModuleVersion() { return 1; }
}  // namespace demo_account
