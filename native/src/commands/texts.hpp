#pragma once

// What the pages' commands say: the failure phrases of the service queries, the clip cache and the
// settings keys, and the lines they write to standard error and standard output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/texts.hpp"

namespace velk::commands {

// ---- Service queries ----------------------------------------------------------------------------

inline constexpr std::string_view video_request_failed = "request latest pet video failed: ";
inline constexpr std::string_view video_parse_failed = "parse response json failed: ";
inline constexpr std::string_view http_request_failed = "HTTP request failed: ";
inline constexpr std::string_view profile_request_failed = "请求行为配置失败: ";
inline constexpr std::string_view profile_parse_failed = "解析行为配置失败: ";
inline constexpr std::string_view unknown_error_text = "未知错误";
inline constexpr std::string_view update_request_failed = "请求版本信息失败: ";
inline constexpr std::string_view update_parse_failed = "解析版本信息失败: ";
inline constexpr std::string_view update_failed_text = "检查更新失败";

// The service has no clip for the pet: the pet window keeps what it shows.
inline std::string no_video_line(std::int64_t pet_id, std::int64_t code, std::string_view msg) {
    return "[video] petId=" + std::to_string(pet_id) + " 暂无可用画面：code=" + std::to_string(code) +
           " msg=" + std::string(msg);
}

// The service refused the behaviour profile: the engine runs without one.
inline std::string no_profile_line(std::int64_t pet_id, std::int64_t code, std::string_view msg) {
    return "[behavior] petId=" + std::to_string(pet_id) + " 取行为配置失败：code=" + std::to_string(code) +
           " msg=" + std::string(msg);
}

// ---- Clip cache ---------------------------------------------------------------------------------

inline constexpr std::string_view cache_dir_failed = "resolve cache dir failed: ";
inline constexpr std::string_view create_cache_dir_failed = "create cache dir failed: ";
inline constexpr std::string_view download_request_failed = "download pet video failed: ";
inline constexpr std::string_view download_read_failed = "read video bytes failed: ";
inline constexpr std::string_view download_status_failed = "download failed: ";
inline constexpr std::string_view downloaded_video_empty_text = "downloaded video is empty";
inline constexpr std::string_view create_tmp_dir_failed = "create cache tmp dir failed: ";
inline constexpr std::string_view write_video_failed = "write video file failed: ";
inline constexpr std::string_view commit_video_failed = "commit cached video failed: ";
inline constexpr std::string_view read_cached_video_failed = "read cached video failed: ";

inline constexpr std::string_view digest_unavailable_line = "[cache] SHA-256 unavailable";
inline constexpr std::string_view eviction_scan_failed = "[cache] 读取缓存目录失败，跳过淘汰: ";
inline constexpr std::string_view tmp_cleanup_failed = "[cache] 清理临时目录失败: ";
inline constexpr std::string_view legacy_scan_failed = "[cache] 读取缓存目录失败，跳过旧缓存清理: ";

// `quoted_path` comes already quoted and escaped.
inline std::string evict_failed_line(std::string_view quoted_path, std::string_view cause) {
    return "[cache] 淘汰缓存失败 " + std::string(quoted_path) + ": " + std::string(cause);
}

inline std::string evicted_line(std::size_t removed, std::uint64_t total) {
    return "[cache] 缓存超限，已淘汰 " + std::to_string(removed) + " 个文件，当前约 " +
           std::to_string(total) + " 字节";
}

// `quoted_path` comes already quoted and escaped.
inline std::string legacy_remove_failed_line(std::string_view quoted_path, std::string_view cause) {
    return "[cache] 删除旧缓存失败 " + std::string(quoted_path) + ": " + std::string(cause);
}

inline std::string legacy_removed_line(std::size_t removed) {
    return "[cache] 已清理旧规则缓存文件 " + std::to_string(removed) + " 个";
}

// ---- Settings keys ------------------------------------------------------------------------------

inline constexpr std::string_view open_store_failed = "open store failed: ";
inline constexpr std::string_view toggle_autostart_failed = "toggle autostart failed: ";
inline constexpr std::string_view save_store_failed = "save store failed: ";
// The cause of a type mismatch whose value cannot be described.
inline constexpr std::string_view invalid_type_text = "invalid type";

}  // namespace velk::commands
