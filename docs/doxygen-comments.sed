# Doxygen input filter for the public headers: their plain // comments that
# start a line become documentation, with the characters that Doxygen would
# read as markup (<placeholder>, &, \, @, %) shown as they are.
/^ *\/\/\( \|$\)/{
  s/\\/\\\\/g
  s/@/\\@/g
  s/&/\\\&/g
  s/</\\</g
  s/>/\\>/g
  s/%/\\%/g
  s/^\( *\)\/\//\1\/\/\//
}
