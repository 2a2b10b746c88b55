// velmo completion bash: a bash completion script for the commands, their flags and the key
// names in the velmo home.
#include <string>

#include "cli/cli.h"

namespace velmo::cli {
namespace {

constexpr const char* kBash = R"BASH(# bash completion for velmo; load it with: source <(velmo completion bash)
_velmo_key_names() {
  local dir="${VELMO_HOME:-$HOME/.velmo}/keys" f n
  for f in "$dir"/*.json; do
    [ -e "$f" ] || continue
    n=${f##*/}
    n=${n%.json}
    case "$n" in *.velmo-revoke) continue ;; esac
    printf '%s\n' "$n"
  done
}

_velmo() {
  local cur prev cmd flags
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "key sign verify bundle log monitor version help claim completion" -- "$cur"))
    return
  fi
  cmd=${COMP_WORDS[1]}
  if [ "$cmd" = key ] && [ "$COMP_CWORD" -eq 2 ]; then
    COMPREPLY=($(compgen -W "init register list revoke" -- "$cur"))
    return
  fi
  case "$prev" in
    --name|--key)
      COMPREPLY=($(compgen -W "$(_velmo_key_names)" -- "$cur"))
      return ;;
    --root)
      if [ "$cmd" = key ] && [ "${COMP_WORDS[2]}" = init ]; then
        COMPREPLY=($(compgen -W "$(_velmo_key_names)" -- "$cur"))
        return
      fi ;;
    --policy|--bundle|--file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --output)
      COMPREPLY=($(compgen -W "json" -- "$cur"))
      return ;;
    --reason)
      COMPREPLY=($(compgen -W "key-compromise superseded" -- "$cur"))
      return ;;
  esac
  case "$cmd" in
    key)
      case "${COMP_WORDS[2]}" in
        init) flags="--name --root" ;;
        register) flags="--name" ;;
        list) flags="--output" ;;
        revoke) flags="--name --root --reason --file --yes" ;;
      esac ;;
    sign) flags="--name --key --digest --digest-only --output" ;;
    verify) flags="--policy --root --digest --bundle --output" ;;
    bundle) flags="" ;;
    log) flags="--output" ;;
    monitor) flags="--name --repo --since --follow --interval --cosigned-within --output" ;;
    claim) flags="--name --key" ;;
    completion) flags="bash" ;;
  esac
  COMPREPLY=($(compgen -W "$flags" -- "$cur"))
}
complete -F _velmo velmo
)BASH";

}  // namespace

Status completion(Cli& c, const Args& args) {
  if (args.size() != 1 || args[0] != "bash") return fail("velmo completion bash");
  c.out << kBash;
  return {};
}

}  // namespace velmo::cli
