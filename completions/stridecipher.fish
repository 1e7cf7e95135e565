# fish completion for stridecipher: its options, the modes of --color, and
# files.
complete -c stridecipher -s a -l all -d 'encipher record after record until the input ends'
complete -c stridecipher -s j -l jobs -x -d 'encipher records on N threads (1 to 256)'
complete -c stridecipher -s s -l stride -x -d 'use this stride; the input holds only lines'
complete -c stridecipher -s x -l hex -d 'write the 100 bytes as hex digits'
complete -c stridecipher -s t -l trace -d 'draw the passes for people'
complete -c stridecipher -l color -f -a 'auto always never' -d 'colour the drawing'
complete -c stridecipher -s h -l help -d 'show the help and exit'
complete -c stridecipher -l version -d 'show the version and exit'
# An abbreviation of a long option, as getopt_long takes it (--jo for
# --jobs), or --colour: what follows it is what follows the option; after
# a -- every word is a file.
set -l options 'not contains -- -- (commandline -opc)'
complete -c stridecipher -x -n "$options"'; and string match -qr -- "^--(j|jo|job|s|st|str|stri|strid)\$" (commandline -opc)[-1]'
complete -c stridecipher -x -n "$options"'; and string match -qr -- "^--(j|jo|job|s|st|str|stri|strid)=" (commandline -ct)'
complete -c stridecipher -f -n "$options"'; and string match -qr -- "^--(c|co|col|colo|colou|colour)=" (commandline -ct)' -a '(string replace -r -- "=.*" "=" (commandline -ct))(printf "%s\n" auto always never)'
