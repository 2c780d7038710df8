<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template match="/">
  <a><xsl:attribute name="href">javascript:alert(1)</xsl:attribute>x</a>
</xsl:template>
</xsl:stylesheet>
