/* No code: the libraries exist for their icon resources. */
int zn_icon_fixture_marker = 1;
