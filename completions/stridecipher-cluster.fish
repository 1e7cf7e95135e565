# fish completion for stridecipher-cluster: its options, directories after
# --out, files after --files-from, and files and directories for the
# operands.
complete -c stridecipher-cluster -l out -x -a '(__fish_complete_directories (commandline -ct | string replace -r -- "^--[^=]*=" ""))' -d 'directory for the output files, made if missing'
complete -c stridecipher-cluster -l scheduler -x -d 'a running Dask scheduler, e.g. tcp://host:8786'
complete -c stridecipher-cluster -l workers -x -d 'run the tasks on N threads of this process (1 to 256)'
complete -c stridecipher-cluster -l blocksize -x -d 'bytes of a block, cut at a newline'
complete -c stridecipher-cluster -l files-from -r -F -d 'more files, a path a line'
complete -c stridecipher-cluster -s 0 -l null -d "LIST's paths are separated by NUL bytes"
complete -c stridecipher-cluster -s s -l stride -x -d 'the stride of every line'
complete -c stridecipher-cluster -s x -l hex -d 'the 100 bytes as hex digits'
complete -c stridecipher-cluster -l resume -d 'keep the outputs already made from the same inputs and settings'
complete -c stridecipher-cluster -s h -l help -d 'show the help and exit'
complete -c stridecipher-cluster -l version -d 'show the version and exit'
# An abbreviation of a long option, as the command takes it (--wo for
# --workers): what follows it is what follows the option; after a -- every
# word is a file.
set -l options 'not contains -- -- (commandline -opc)'
complete -c stridecipher-cluster -x -n "$options"'; and string match -qr -- "^--(sc|sch|sche|sched|schedu|schedul|schedule|w|wo|wor|work|worke|worker|b|bl|blo|bloc|block|blocks|blocksi|blocksiz|st|str|stri|strid)\$" (commandline -opc)[-1]'
complete -c stridecipher-cluster -x -n "$options"'; and string match -qr -- "^--(sc|sch|sche|sched|schedu|schedul|schedule|w|wo|wor|work|worke|worker|b|bl|blo|bloc|block|blocks|blocksi|blocksiz|st|str|stri|strid)=" (commandline -ct)'
complete -c stridecipher-cluster -x -n "$options"'; and string match -qr -- "^--(o|ou)\$" (commandline -opc)[-1]' -a '(__fish_complete_directories (commandline -ct))'
complete -c stridecipher-cluster -x -n "$options"'; and string match -qr -- "^--(o|ou)=" (commandline -ct)' -a '(string replace -r -- "=.*" "=" (commandline -ct))(__fish_complete_directories (commandline -ct | string replace -r -- "^[^=]*=" ""))'
