// The diagnostics command's texts. The report and the provider check are English; the
// command's own refusals are the page's language.
#pragma once

#include "agent_server/app_config/texts.hpp"

namespace tovira_desktop::diagnostics::texts {

inline constexpr const char* kSettingsUnreadable = tovira_app_server::app_config::texts::kCannotRead;
inline constexpr const char* kBadAction = "无效的诊断操作";
inline constexpr const char* kBadSavePath = "保存路径无效";
inline constexpr const char* kPersistFailed = "failed to persist temporary file: {}";
inline constexpr const char* kNotLocalPath = "the chosen location is not a local path";
inline constexpr const char* kFileName = "Tovira-diagnostics-{}.zip";
inline constexpr const char* kFilterName = "ZIP";
inline constexpr const char* kEntryName = "report.txt";
inline constexpr const char* kHost = "Host: Tovira webview shell (WebKitGTK) 2";

inline constexpr const char* kScope =
    "Scope: Configured provider model catalog only. Redirects are disabled. No generation request.";
inline constexpr const char* kNoProvider =
    "FAIL configuration: Select a configured model provider first; no requests sent.";
inline constexpr const char* kNoResolve =
    "FAIL configuration: Cannot resolve the configured provider and API key; no requests sent.";
inline constexpr const char* kNoRequest = "FAIL configuration: Cannot construct a request; no requests sent.";
inline constexpr const char* kTimedOut = "FAIL HTTP: Request timed out.";
inline constexpr const char* kNoConnection = "FAIL connection: Check DNS, network, proxy and TLS settings.";
inline constexpr const char* kIncomplete = "FAIL HTTP: The catalog request did not complete.";
inline constexpr const char* kStatusLine = "HTTP {} ({} ms)";
inline constexpr const char* kAuth = "FAIL authentication: Provider rejected credentials or access.";
inline constexpr const char* kNoCatalog = "UNKNOWN catalog: The endpoint does not offer a model list.";
inline constexpr const char* kRateLimit = "FAIL rate limit: The provider limited this request.";
inline constexpr const char* kRedirect = "FAIL redirect: Not followed.";
inline constexpr const char* kProviderFailed = "FAIL provider: Non-success HTTP response.";
inline constexpr const char* kNotAList = "UNKNOWN catalog: Response is incomplete, too large or not a model list.";
inline constexpr const char* kCatalogReceived = "PASS HTTP: Model catalog received.";
inline constexpr const char* kModelListed = "PASS model: Configured model appears in the catalog.";
inline constexpr const char* kModelAbsent = "UNKNOWN model: Configured model is absent from the catalog.";

}  // namespace tovira_desktop::diagnostics::texts
