// Texts of the sealed-credential store and the master key.
#pragma once

namespace tovira_app_server::credentials::texts {
inline constexpr const char* kUnsupportedVersion = "模型凭据版本不受支持";
inline constexpr const char* kCannotOpen = "模型凭据解不开：请检查主密钥或保存新的凭据";
// The master key itself could not be read or is damaged: where it was looked for.
inline constexpr const char* kKeyDamaged = "模型凭据解不开：主密钥 {} 无法读取或已损坏，请恢复它或保存新的凭据";
inline constexpr const char* kBadKeyText = "模型主密钥必须是 64 位十六进制字符";
inline constexpr const char* kKeyUnreadable = "无法读取模型主密钥，请恢复现有密钥后再保存模型服务";
inline constexpr const char* kKeyGenerate = "无法生成模型主密钥";
inline constexpr const char* kKeyWrite = "无法写入模型主密钥";
inline constexpr const char* kKeyRaceRead = "无法读取模型主密钥";
inline constexpr const char* kNonce = "无法生成凭据随机数";
inline constexpr const char* kCipherInit = "无法初始化凭据加密";
inline constexpr const char* kEncrypt = "无法加密模型凭据";
inline constexpr const char* kProbe = "无法检查已有凭据";
}  // namespace tovira_app_server::credentials::texts
