#include "cli/Completion.h"

#include "cli/OptionTable.h"

namespace densora::cli {

namespace {

std::string Joined(const std::vector<std::string>& words, const char* sep)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : sep) + w;
    return out;
}

// The help of an option cut to a shell's one-line description: up to the
// first parenthesis or semicolon, without the characters the shells' own
// syntax gives a meaning there.
std::string ShortHelp(const char* help)
{
    std::string text;
    int depth = 0;
    for (const char* p = help; *p && *p != ';'; ++p) {
        if (*p == '(')
            ++depth;
        else if (*p == ')')
            depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0)
            text += *p;
    }
    // "text , tsv" where a parenthesis stood.
    for (std::size_t at; (at = text.find(" ,")) != std::string::npos;)
        text.erase(at, 1);
    for (std::size_t at; (at = text.find("  ")) != std::string::npos;)
        text.erase(at, 1);
    std::string out;
    for (const char c : text)
        if (c != '[' && c != ']' && c != '\'' && c != '\\' && c != ':' && c != '"' && c != '`' && c != '$')
            out += c;
    while (!out.empty() && (out.back() == ' ' || out.back() == ','))
        out.pop_back();
    if (out.size() > 70) {
        const std::size_t space = out.rfind(' ', 67);
        out.resize(space == std::string::npos ? 67 : space);
        out += "...";
    }
    return out;
}

std::string CommandWords()
{
    std::vector<std::string> names;
    for (const CommandSpec& c : CommandTable())
        names.emplace_back(c.name);
    return Joined(names, " ");
}

std::string Bash()
{
    std::string s = "# bash completion for densora-cli (written by densora-cli --completion bash)\n"
                    "_densora_cli()\n"
                    "{\n"
                    "    local cur prev words cword split\n"
                    "    _init_completion -s || return\n"
                    "\n"
                    "    if ((cword == 1)); then\n"
                    "        if [[ $cur == -* ]]; then\n"
                    "            COMPREPLY=($(compgen -W '--help --version' -- \"$cur\"))\n"
                    "        else\n"
                    "            COMPREPLY=($(compgen -W '" +
                    CommandWords() +
                    "' -- \"$cur\"))\n"
                    "        fi\n"
                    "        return\n"
                    "    fi\n"
                    "\n"
                    "    case ${words[1]} in\n";
    for (const CommandSpec& c : CommandTable()) {
        s += std::string("        ") + c.name + ")\n";
        s += "            case $prev in\n";
        std::vector<std::string> free;
        std::vector<std::string> all;
        for (const OptionSpec& o : c.options) {
            if (o.shortName)
                all.push_back(std::string("-") + o.shortName);
            all.push_back(std::string("--") + o.longName);
            if (!o.valueName)
                continue;
            if (o.values.empty()) {
                free.push_back(std::string("--") + o.longName);
                continue;
            }
            s += std::string("                --") + o.longName + ")\n";
            s += "                    COMPREPLY=($(compgen -W '" + Joined(o.values, " ") + "' -- \"$cur\"))\n";
            s += "                    return\n";
            s += "                    ;;\n";
        }
        if (!free.empty()) {
            s += "                " + Joined(free, " | ") + ")\n";
            s += "                    return\n";
            s += "                    ;;\n";
        }
        s += "            esac\n";
        s += "            $split && return\n";
        s += "            if [[ $cur == -* ]]; then\n";
        s += "                COMPREPLY=($(compgen -W '" + Joined(all, " ") + " --' -- \"$cur\"))\n";
        s += "            else\n";
        s += c.operandKind == OperandKind::Folders ? "                _filedir -d\n" : "                _filedir\n";
        s += "            fi\n";
        s += "            ;;\n";
    }
    s += "    esac\n"
         "} &&\n"
         "    complete -F _densora_cli densora-cli\n";
    return s;
}

std::string Zsh()
{
    std::string s = "#compdef densora-cli\n"
                    "# zsh completion for densora-cli (written by densora-cli --completion zsh)\n"
                    "\n"
                    "_densora-cli() {\n"
                    "    local curcontext=$curcontext state line\n"
                    "    local -a commands\n"
                    "    commands=(\n";
    for (const CommandSpec& c : CommandTable())
        s += std::string("        '") + c.name + ":" + ShortHelp(c.summary) + "'\n";
    s += "    )\n"
         "    _arguments -C \\\n"
         "        '(- *)'{-h,--help}'[show the commands and options]' \\\n"
         "        '(- *)--version[show the version]' \\\n"
         "        '1:command:->command' \\\n"
         "        '*::argument:->argument'\n"
         "    case $state in\n"
         "        command)\n"
         "            _describe -t commands 'densora-cli command' commands\n"
         "            ;;\n"
         "        argument)\n"
         "            case $words[1] in\n";
    for (const CommandSpec& c : CommandTable()) {
        s += std::string("                ") + c.name + ")\n";
        s += "                    _arguments -s -S";
        for (const OptionSpec& o : c.options) {
            const std::string help = "[" + ShortHelp(o.help) + "]";
            const bool repeated = o.id == OptionId::Exclude;
            std::string names;
            std::string spec;
            const std::string longName = std::string("--") + o.longName + (o.valueName ? "=" : "");
            if (o.id == OptionId::Help) {
                spec = "'(- *)'{-h,--help}'" + help + "'";
            } else if (o.shortName) {
                const std::string group = std::string("(-") + o.shortName + " --" + o.longName + ")";
                spec = "'" + group + "'{-" + std::string(1, o.shortName) + ",--" + o.longName + "}'" + help + "'";
            } else {
                spec = "'" + std::string(repeated ? "*" : "") + longName + help;
                if (o.valueName)
                    spec += std::string(":") + o.valueName + ":" +
                            (o.values.empty() ? std::string(" ") : "(" + Joined(o.values, " ") + ")");
                spec += "'";
            }
            s += " \\\n                        " + spec;
        }
        s += std::string(" \\\n                        '*:") +
             (c.operandKind == OperandKind::Folders ? "folder:_files -/'" : "path:_files'") + "\n";
        s += "                    ;;\n";
    }
    s += "            esac\n"
         "            ;;\n"
         "    esac\n"
         "}\n"
         "\n"
         "_densora-cli \"$@\"\n";
    return s;
}

std::string Fish()
{
    std::string s = "# fish completion for densora-cli (written by densora-cli --completion fish)\n"
                    "complete -c densora-cli -f\n"
                    "complete -c densora-cli -n __fish_use_subcommand -s h -l help -d 'show the commands and "
                    "options'\n"
                    "complete -c densora-cli -n __fish_use_subcommand -l version -d 'show the version'\n";
    for (const CommandSpec& c : CommandTable())
        s += std::string("complete -c densora-cli -n __fish_use_subcommand -a ") + c.name + " -d '" +
             ShortHelp(c.summary) + "'\n";
    for (const CommandSpec& c : CommandTable()) {
        const std::string when = std::string("-n '__fish_seen_subcommand_from ") + c.name + "'";
        for (const OptionSpec& o : c.options) {
            s += "complete -c densora-cli " + when;
            if (o.shortName)
                s += std::string(" -s ") + o.shortName;
            s += std::string(" -l ") + o.longName;
            if (o.valueName)
                s += o.values.empty() ? " -r" : " -x -a '" + Joined(o.values, " ") + "'";
            s += " -d '" + ShortHelp(o.help) + "'\n";
        }
        if (c.operandKind == OperandKind::Folders)
            s += "complete -c densora-cli " + when + " -a '(__fish_complete_directories (commandline -ct))'\n";
        else
            s += "complete -c densora-cli " + when + " -F\n";
    }
    return s;
}

} // namespace

std::string CompletionScript(const std::string& shell)
{
    if (shell == "bash")
        return Bash();
    if (shell == "zsh")
        return Zsh();
    if (shell == "fish")
        return Fish();
    return {};
}

} // namespace densora::cli
