# The programs of tolva for login shells; man finds their manual pages
# through the same entry (/opt/vemora/tolva/share/man beside bin).
case ":${PATH}:" in
  *:/opt/vemora/tolva/bin:*) ;;
  *) PATH="${PATH:+${PATH}:}/opt/vemora/tolva/bin"; export PATH ;;
esac
