/* A library named as WebKitGTK's that has none of its functions: with it first in the library
   path the window's web view cannot start, as on a machine whose WebKitGTK does not fit. */
int quorvelleFakeWebKit (void)
{
    return 0;
}
