<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template match="/">
  <html><body><h1><xsl:value-of select="/doc/title"/></h1>
  <a><xsl:attribute name="title">Hello</xsl:attribute>x</a>
  </body></html>
</xsl:template>
</xsl:stylesheet>
