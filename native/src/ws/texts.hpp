#pragma once

// What the realtime channel says: its status reasons and events, its failure phrases, its "[ws]"
// lines and its action-log lines.

#include <string_view>

#include "auth/texts.hpp"

namespace velk::ws {

inline constexpr std::string_view kick_default_msg = "已在另一台电脑登录";
inline constexpr std::string_view too_many_failures_text = "连接失败次数过多，请重新扫码登录";
inline constexpr std::string_view signed_out_text = "已退出登录";

// Why an attempt failed, before or during the opening handshake. Never the URL: it holds the token.
inline constexpr std::string_view scheme_unsupported_text = "URL scheme not supported";
inline constexpr std::string_view invalid_host_text = "URL has an invalid host";
inline constexpr std::string_view empty_host_text = "URL has an empty host";
inline constexpr std::string_view io_failed = "IO error: ";
inline constexpr std::string_view tls_failed = "TLS error: ";
inline constexpr std::string_view server_name_failed_text = "TLS error: cannot set the server name";
inline constexpr std::string_view upgrade_refused_pattern = "HTTP error: {} {}";  // status, reason
inline constexpr std::string_view ws_protocol_failed = "WebSocket protocol error: ";

// What a line shows for a value the service left out (a kick's reason, a clip's action).
inline constexpr std::string_view absent_value_text = "-";

// ---- Lines ----------------------------------------------------------------------------------------
// Patterns for line_format: each "{}" takes the next argument.

// "[ws]" lines of standard error.
inline constexpr std::string_view previous_task_stuck_line =
    "[ws] gen={} 上一个连接任务 {}s 内未退出，强制中止";
inline constexpr std::string_view task_ended_line = "[ws] gen={} 退出：代次过期或已停止";
inline constexpr std::string_view no_credential_line = "[ws] gen={} 读不到凭据，按未登录停止";
inline constexpr std::string_view connecting_line = "[ws] gen={} 建连 env={} petId={} attempt={}";
inline constexpr std::string_view attempt_failed_line = "[ws] gen={} 连接出错：{}";
inline constexpr std::string_view closed_line = "[ws] gen={} 连接关闭，准备重连";
inline constexpr std::string_view superseded_line = "[ws] gen={} 被更新的连接接管，退出";
inline constexpr std::string_view server_stop_line = "[ws] gen={} 服务端要求停止：{}";
inline constexpr std::string_view stale_kick_line = "[ws] gen={} 过期连接被踢（{}），忽略";
inline constexpr std::string_view gave_up_line = "[ws] gen={} 连续 {} 次连不上，退回登录页";
inline constexpr std::string_view start_line = "[ws] start gen={} env={} petId={}";
inline constexpr std::string_view handshake_failed_line = "[ws] gen={} 握手失败：{}";
inline constexpr std::string_view handshake_done_line = "[ws] gen={} 握手成功 petId={}";
inline constexpr std::string_view unparsable_push_line = "[ws] 收到无法解析的消息，忽略";
inline constexpr std::string_view kicked_line = "[ws] gen={} 被服务端踢下线 reason={} msg={}";

// Action-log lines.
inline constexpr std::string_view status_log_line = "[连接] {}";               // status
inline constexpr std::string_view status_reason_log_line = "[连接] {}（{}）";  // status, reason
inline constexpr std::string_view push_dropped_log_line = "[动作] 丢弃：推送的 petId={} 与当前宠物 {} 不符";
inline constexpr std::string_view video_log_line = "[动作] petId={} action={} 片段数={} 首帧={}";

}  // namespace velk::ws
