// One complete exchange with the upgrade server: network configuration,
// server choice, the request file, the transfer and the reply.
//
// Result codes: 0 answer received (with a result record), 8 request file not
// written, 11 network configuration unreadable, 12 no answer (also an error
// status), 13 a body was announced but is missing or is not a readable
// SQSJRESPONSE, 15 the send raised, -12 no server could be chosen.
//
// Files: the request file <drive>/Vorelta/mrtqvdtemp/mrtqtemp/
// request<yyyymmddhhnnsszzz>_wrap_<pid>_<tid>.xml and the response file of
// the transport. With `debugswitch` on the request file stays and the
// response is copied beside it as response_<action><stamp>_wrap_....xml;
// otherwise both are deleted when the exchange ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "QPUpdate/QPGrant/XmlOperate.h"

namespace qpupdate {

int DoExecuteMrtqxtService(TServiceRequest& request, std::unique_ptr<TServiceResult>& result,
                           std::string_view query);

// A new configuration read from the library folder's MainCommunication.ncc.
bool CreateCommunicationConfig(TXmlOperate& xml, std::shared_ptr<TCommuniConfigImpl>& config);
// Writes the request document for `serverText` into a new request file.
bool packRequestBody(TXmlOperate& xml, std::string_view serverText, TServiceRequest& request,
                     std::filesystem::path& requestFile);
std::unique_ptr<TServiceResult> MakeHeadOnlyResult(std::string_view returnCode, std::string_view errMsg,
                                                   std::string_view createDate);
// Gives the owner write permission to netauth.ini, IPD.DAT and HOST.LST of
// the library folder (errors ignored).
void ResetCommFileAttributes();
// "V" + a + "." + b + "." + d (d at least three digits) of the library's
// FileVersion a.b.c.d; "V1.0.055" when there is none or it does not split
// into four numbers.
std::string GetInterfaceVersion();
std::string InterfaceVersionOf(std::string_view fileVersion);

}  // namespace qpupdate
