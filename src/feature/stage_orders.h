// Where each feature's preparer and finalizer runs among the others' (core::Preparer::Order,
// core::Finalizer::Order; lower runs first). One table, so that each order is read against the
// others; the features' setup orders are in daemon/builtin_features.cc.
#pragma once

namespace dovrik::feature {

// Preparers: before a task is stored.
inline constexpr int kPluginPreparerOrder = 100;
inline constexpr int kMetalinkPreparerOrder = 150;
inline constexpr int kTorrentPreparerOrder = 150;
inline constexpr int kAutomationRulesPreparerOrder = 200;
inline constexpr int kOrganizePreparerOrder = 300;
inline constexpr int kSecurityPreparerOrder = 900;

// Finalizers: after the transfer, before the task completes.
inline constexpr int kOrganizeFinalizerOrder = 200;
inline constexpr int kSecurityFinalizerOrder = 300;
inline constexpr int kAutomationPostActionsOrder = 500;
inline constexpr int kPluginFinalizerOrder = 700;

}  // namespace dovrik::feature
