#include "quarv-engine/conductor/script.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::conductor {

const char* const kWindowsScriptWrapper =
    "# Runs one script request handed over in QUVEX_EXECUTION_SCRIPT_DATA.\r\n"
    "# Written for Windows PowerShell 5.1.\r\n"
    "& {\r\n"
    "  $savedErrorAction = $ErrorActionPreference\r\n"
    "  $savedProgress = $ProgressPreference\r\n"
    "  $ErrorActionPreference = 'Stop'\r\n"
    "  $ProgressPreference = 'SilentlyContinue'\r\n"
    "  [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\r\n"
    "  $payloadBytes = [Convert]::FromBase64String($env:QUVEX_EXECUTION_SCRIPT_DATA)\r\n"
    "  $payload = [Text.Encoding]::UTF8.GetString($payloadBytes) | ConvertFrom-Json\r\n"
    "  [Environment]::SetEnvironmentVariable('QUVEX_EXECUTION_SCRIPT_DATA', $null, 'Process')\r\n"
    "  $scriptDirectory = $env:QUVEX_EXECUTION_SCRIPT_DIRECTORY\r\n"
    "  [Environment]::SetEnvironmentVariable('QUVEX_EXECUTION_SCRIPT_DIRECTORY', $null, 'Process')\r\n"
    "  $entries = @()\r\n"
    "  if ($null -ne $payload.Environment) { $entries = @($payload.Environment.PSObject.Properties) }\r\n"
    "  if (@($entries | Where-Object { $_.Value -eq '' }).Count -gt 0) {\r\n"
    "    Add-Type -TypeDefinition @'\r\n"
    "using System;\r\n"
    "using System.Runtime.InteropServices;\r\n"
    "public static class QuvexNativeEnvironment {\r\n"
    "  [DllImport(\"kernel32.dll\", CharSet = CharSet.Unicode, SetLastError = true)]\r\n"
    "  public static extern bool SetEnvironmentVariableW(string name, string value);\r\n"
    "}\r\n"
    "'@\r\n"
    "  }\r\n"
    "  foreach ($entry in $entries) {\r\n"
    "    if ($entry.Value -eq '') {\r\n"
    "      if (-not [QuvexNativeEnvironment]::SetEnvironmentVariableW($entry.Name, '')) {\r\n"
    "        throw (New-Object ComponentModel.Win32Exception ([Runtime.InteropServices.Marshal]::GetLastWin32Error()))\r\n"
    "      }\r\n"
    "    } else {\r\n"
    "      [Environment]::SetEnvironmentVariable($entry.Name, [string]$entry.Value, 'Process')\r\n"
    "    }\r\n"
    "  }\r\n"
    "  switch ($payload.Shell) {\r\n"
    "    'powershell' {\r\n"
    "      $arguments = [string[]]@($payload.Arguments)\r\n"
    "      $parsed = [ScriptBlock]::Create($payload.Source)\r\n"
    "      $names = @{}\r\n"
    "      foreach ($v in $parsed.Ast.FindAll({ param($a) $a -is [Management.Automation.Language.VariableExpressionAst] }, $true)) {\r\n"
    "        $n = $v.VariablePath.UserPath; $names[$n.Substring($n.LastIndexOf(':') + 1).ToLowerInvariant()] = $true\r\n"
    "      }\r\n"
    "      do { $statusName = '__quvexExecutionStatus_' + [Guid]::NewGuid().ToString('N') } while ($names.ContainsKey($statusName.ToLowerInvariant()))\r\n"
    "      $status = [PSCustomObject]@{ Succeeded = $true }\r\n"
    "      $callerModule = New-Module -ScriptBlock { }\r\n"
    "      $callerModule.SessionState.PSVariable.Set($statusName, $status)\r\n"
    "      $capture = \"`n`$$statusName.Succeeded = `$?`n\"\r\n"
    "      $reset = \"`n`$$statusName.Succeeded = `$true`n\"\r\n"
    "      $source = $payload.Source\r\n"
    "      $ast = $parsed.Ast\r\n"
    "      if ($null -ne $ast.EndBlock -and $ast.EndBlock.Unnamed) {\r\n"
    "        $source = $source + $capture\r\n"
    "      } else {\r\n"
    "        $tokens = $null; $parseErrors = $null\r\n"
    "        [void][Management.Automation.Language.Parser]::ParseInput($source, [ref]$tokens, [ref]$parseErrors)\r\n"
    "        $blocks = @($ast.DynamicParamBlock, $ast.BeginBlock, $ast.ProcessBlock, $ast.EndBlock) | Where-Object { $null -ne $_ } | Sort-Object { $_.Extent.StartOffset } -Descending\r\n"
    "        foreach ($b in $blocks) {\r\n"
    "          $close = $b.Extent.EndOffset - 1\r\n"
    "          $source = $source.Insert($close, $capture)\r\n"
    "          $open = ($tokens | Where-Object { $_.Kind -eq 'LCurly' -and $_.Extent.StartOffset -ge $b.Extent.StartOffset } | Select-Object -First 1).Extent.EndOffset\r\n"
    "          $source = $source.Insert($open, $reset)\r\n"
    "        }\r\n"
    "      }\r\n"
    "      $callerModule.SessionState.PSVariable.Set('ProgressPreference', $savedProgress)\r\n"
    "      $callerModule.SessionState.PSVariable.Set('ErrorActionPreference', $savedErrorAction)\r\n"
    "      $block = [ScriptBlock]::Create($source)\r\n"
    "      & $callerModule $block @arguments\r\n"
    "      if ($status.Succeeded) { exit 0 } else { exit 1 }\r\n"
    "    }\r\n"
    "    'cmd' {\r\n"
    "      $batch = Join-Path $scriptDirectory 'script.cmd'\r\n"
    "      $system = [Environment]::SystemDirectory\r\n"
    "      $text = \"@echo off`r`n`\"$system\\chcp.com`\" 65001 >nul`r`n\" + $payload.Source\r\n"
    "      [IO.File]::WriteAllText($batch, $text, (New-Object System.Text.UTF8Encoding $false))\r\n"
    "      $info = New-Object Diagnostics.ProcessStartInfo\r\n"
    "      $info.FileName = Join-Path $system 'cmd.exe'\r\n"
    "      $info.Arguments = '/d /s /c \"\"' + $batch + '\"\"'\r\n"
    "      $info.UseShellExecute = $false\r\n"
    "      $process = [Diagnostics.Process]::Start($info)\r\n"
    "      $process.WaitForExit()\r\n"
    "      exit $process.ExitCode\r\n"
    "    }\r\n"
    "    default { exit 1 }\r\n"
    "  }\r\n"
    "}\r\n";

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Error Refuse(ExecutionErrorKind kind) { return NewExecutionErrorReason(kind, "unknown"); }

Error windowsScriptCommand(const ScriptRequest& req, process::LaunchCommand& lc) {
  if (req.Shell == "cmd" && !req.Arguments.empty()) return Refuse(ExecutionErrorKind::UNSUPPORTED);
  if (req.Environment) {
    for (const auto& [name, value] : *req.Environment) {
      std::string up = util::UpperASCII(name);
      if (up == kScriptDataVariable || up == kScriptDirectoryVariable) return Refuse(ExecutionErrorKind::INVALID_REQUEST);
    }
  }
  process::LaunchCommand probe = lc;
  probe.Command = {"powershell.exe"};
  probe.Command.insert(probe.Command.end(), req.Arguments.begin(), req.Arguments.end());
  if (auto err = ValidateProcessRequest(probe, "Windows")) return err;

  nlohmann::ordered_json payload;
  payload["Shell"] = req.Shell;
  payload["Source"] = req.Source;
  payload["Arguments"] = nlohmann::json::array();
  for (const auto& a : req.Arguments) payload["Arguments"].push_back(a);
  if (req.Environment) {
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const auto& [name, value] : *req.Environment) env[name] = value;  // std::map: ascending byte order
    payload["Environment"] = env;
  } else {
    payload["Environment"] = nullptr;
  }
  std::string encoded;
  try {
    encoded = payload.dump();
  } catch (const std::exception&) {
    return Refuse(ExecutionErrorKind::INVALID_REQUEST);
  }
  lc.Environment = {{kScriptDataVariable, Base64(encoded)}};
  if (req.Shell == "cmd") lc.TemporaryDirectory = process::TemporaryDirectory{kScriptDirectoryVariable, ""};
  lc.Command = {"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                "-EncodedCommand", encodePowerShell(kWindowsScriptWrapper)};
  return nullptr;
}

}  // namespace

std::string encodePowerShell(const std::string& text) {
  std::string valid = rpc::ToValidUTF8(text);
  std::string utf16;
  size_t i = 0;
  auto put = [&](uint32_t unit) {
    utf16.push_back(static_cast<char>(unit & 0xff));
    utf16.push_back(static_cast<char>((unit >> 8) & 0xff));
  };
  while (i < valid.size()) {
    auto c = static_cast<unsigned char>(valid[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1f; len = 2; }
    else if ((c >> 4) == 0xe) { cp = c & 0x0f; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (size_t k = 1; k < len && i + k < valid.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3f);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
  }
  return Base64(utf16);
}

Result<process::LaunchCommand> ScriptCommand(const ScriptRequest* request, const std::string& os) {
  if (!request || request->Source.find('\0') != std::string::npos) return Refuse(ExecutionErrorKind::INVALID_REQUEST);
  const ScriptRequest& req = *request;
  if (os == "Windows" && !rpc::IsValidUTF8(req.Source)) return Refuse(ExecutionErrorKind::UNSUPPORTED);
  process::LaunchCommand lc;
  if (req.Environment) lc.Environment = *req.Environment;
  lc.WorkingDirectory = req.WorkingDirectory;
  lc.AsPrivileged = req.AsPrivileged;
  if (os == "Windows" && (req.Shell == "powershell" || req.Shell == "cmd")) {
    if (auto err = windowsScriptCommand(req, lc)) return err;
    if (auto err = ValidateProcessRequest(lc, os)) return err;
    return lc;
  }
  if (req.Shell == "sh" && (os == "Linux" || os == "Darwin" || os == "Android")) {
    lc.Command = {os == "Android" ? "/system/bin/sh" : "/bin/sh", "-c", req.Source, kScriptName};
    lc.Command.insert(lc.Command.end(), req.Arguments.begin(), req.Arguments.end());
    if (auto err = ValidateProcessRequest(lc, os)) return err;
    return lc;
  }
  return Refuse(ExecutionErrorKind::UNSUPPORTED);
}

}  // namespace lumetra::conductor
