// The command tree: the root's set-up (`Init`), the builders of the command groups, and the
// top-level commands that the entry attaches to the root in their fixed order.
#pragma once

#include <memory>

#include "quelt/commands/command.h"

namespace quelt::commands {

// The root command, kept by Init.
inline Command* program = nullptr;

// Registers the root's persistent flags, adds `info` and `version`, and builds every group.
void Init(Command& root);

// Top-level commands, built by Init, attached by the entry in this order.
inline std::shared_ptr<Command> CheckCmd;
inline std::shared_ptr<Command> ConfigureCmd;
inline std::shared_ptr<Command> InspectCmd;
inline std::shared_ptr<Command> PolicyCmd;
inline std::shared_ptr<Command> PortsCmd;
inline std::shared_ptr<Command> ProxiesCmd;
inline std::shared_ptr<Command> GatewayCmd;
inline std::shared_ptr<Command> ShutdownCmd;
inline std::shared_ptr<Command> HttpCmd;
inline std::shared_ptr<Command> TcpCmd;
inline std::shared_ptr<Command> TunnelCmd;
inline std::shared_ptr<Command> StartCmd;
inline std::shared_ptr<Command> EditCmd;
inline std::shared_ptr<Command> UnmanagedCmd;
inline std::shared_ptr<Command> UpdateCmd;
inline std::shared_ptr<Command> WindowsCmd;  // null when the group is not built

// Built and never attached: nobody can call them from the command line.
inline std::shared_ptr<Command> DomainCmd;
inline std::shared_ptr<Command> NetworkCmd;

// Sub-groups that two builders share.
inline std::shared_ptr<Command> tunnelHttpCmd;

// Group builders, in the order Init calls them.
void InitConfigureCmds();
void InitDomainCmds();
void InitTunnelCmds();
void InitHttpAddCmds();
void InitHttpCmds();
void InitTcpCmds();
void InitInspectCmds();
void InitSimpleCmds();
void InitNetworkCmds();
void InitCheckCmds();
void InitShutdownCmds();
void InitUpdateCmds();
void InitPolicyCmds();
void InitGatewayCmds();
void InitProxiesCmds();
void InitPortMapCmds();
void InitUnmanagedCmds();
void InitWindowsCmds();

}  // namespace quelt::commands
